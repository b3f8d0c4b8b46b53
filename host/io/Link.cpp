// The outcome and quality words shared by every link, and the comparison of a written value
// with what the controller gives back.
#include "host/io/Link.h"

#include <cmath>

namespace tavrel::io {

const char* qualityName(Quality q) {
  switch (q) {
    case Quality::Live: return "live";
    case Quality::Stale: return "stale";
    case Quality::Invalid: return "invalid";
    case Quality::NoConnection: return "no connection";
    case Quality::NotMapped: return "not mapped";
  }
  return "?";
}

const char* outcomeName(Outcome o) {
  switch (o) {
    case Outcome::Confirmed: return "confirmed";
    case Outcome::Refused: return "refused";
    case Outcome::Unconfirmed: return "unconfirmed";
    case Outcome::AppliedLate: return "applied late";
    case Outcome::Failed: return "failed";
  }
  return "?";
}

bool sameSetPoint(double written, double shown) {
  if (!std::isfinite(written) || !std::isfinite(shown)) return false;
  // The written value's decimals: what the operator typed, at least one (the panel's tenth).
  int decimals = 1;
  for (int d = 1; d <= 9; ++d) {
    double p = std::pow(10.0, d);
    decimals = d;
    if (std::fabs(std::round(written * p) / p - written) <= std::fabs(written) * 1e-15) break;
  }
  double tolerance = std::max(0.5 * std::pow(10.0, -decimals), std::fabs(written) * 0x1p-23);
  return std::fabs(shown - written) < tolerance;
}

bool sameSetPoints(const SetPointValues& written, const SetPointValues& shown) {
  for (size_t i = 0; i < written.size(); ++i)
    if (!sameSetPoint(written[i], shown[i])) return false;
  return true;
}

}  // namespace tavrel::io
