// ErrMessage: every guarded procedure's failures end here and go on to the error reporter.
#include <exception>

#include "common/MGlobal.h"

namespace tavrel::MGlobal {

void ErrMessage(double number, const std::string& description, const std::string& source,
                const std::string& procedure) {
  // Nothing may escape: the caller is a guard that has already caught the failure.
  try {
    bool first = false;
    if (ErrCount == 0 || !ErrReporter) {
      // The first report of the process creates the reporter; so does a report made after
      // another panel closed and released it, so that no report goes nowhere.
      ErrReporter = createErrorReporter();
      if (!ErrReporter) return;
      first = true;
    }
    try {
      ErrReporter->ErrMessage(number, description, source, procedure, first);
    } catch (...) {
      // A reporter that fails drops this report; the count still moves on, so the same
      // reporter is not told "first" twice.
    }
    if (ErrCount < INT16_MAX) ++ErrCount;
  } catch (...) {
    // No reporter could be created: the report is dropped and the next one tries again.
  }
}

void CloseReporter() noexcept {
  try {
    if (ErrCount > 0 && ErrReporter) ErrReporter->CloseMe();
  } catch (...) {
  }
  ErrReporter.reset();
}

}  // namespace tavrel::MGlobal
