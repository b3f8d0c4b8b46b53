// Register map of a Modbus machine: addresses, scaling, word order and request planning.
#include "host/io/RegisterMap.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tavrel::io {

RegisterMap RegisterMap::float32Defaults() {
  RegisterMap m;
  m.format = Format::Float32;
  m.setPointScale = {1, 1, 1, 1, 1, 1};
  m.actualScale = 1;
  m.outputScale = 1;
  return m;
}

std::string RegisterMap::problem() const {
  if (zones < 1 || zones > 24) return "zones must be 1..24";
  if (holdingBase < 0 || inputBase < 0) return "register addresses cannot be negative";
  if (holdingStep() < kSetPointFields * width()) return "the holding stride is smaller than one zone's set-points";
  if (inputStep() < 2 + 2 * width()) return "the input stride is smaller than one zone's live values";
  if (setPointAddress(zones, kSetPointFields - 1) + width() > 65536) return "holding registers beyond 65535";
  if (outputAddress(zones) + width() > 65536) return "input registers beyond 65535";
  if (markerAddress < 0 || markerAddress > 65535) return "the change marker address must be 0..65535";
  if (markerKind == MarkerKind::Holding && markerAddress >= holdingBase &&
      markerAddress < setPointAddress(zones, kSetPointFields - 1) + width())
    return "the change marker lies among the set-point registers";
  for (double s : setPointScale)
    if (!(s > 0) || !std::isfinite(s)) return "every scale must be above 0";
  if (!(actualScale > 0) || !(outputScale > 0) || !std::isfinite(actualScale) || !std::isfinite(outputScale))
    return "every scale must be above 0";
  if (maxFault < 0 || maxFault > 32767) return "maxFault must be 0..32767";
  if (maxBlock < 2 || maxBlock > kMaxRegistersPerRequest) return "maxBlock must be 2..125";
  if (maxGap < 0 || maxGap > kMaxRegistersPerRequest) return "maxGap must be 0..125";
  return {};
}

bool operator==(const Range& a, const Range& b) { return a.address == b.address && a.count == b.count; }

std::vector<Range> planBlocks(std::vector<Range> values, int maxCount, int maxGap) {
  std::sort(values.begin(), values.end(), [](const Range& a, const Range& b) { return a.address < b.address; });
  std::vector<Range> blocks;
  for (const Range& v : values) {
    if (!blocks.empty()) {
      Range& b = blocks.back();
      int end = b.address + b.count;
      int newEnd = std::max(end, v.address + v.count);
      if (v.address <= end + maxGap && newEnd - b.address <= maxCount) {
        b.count = newEnd - b.address;
        continue;
      }
    }
    blocks.push_back(v);
  }
  return blocks;
}

std::vector<Range> holdingRanges(const RegisterMap& map) {
  std::vector<Range> r;
  for (int z = 1; z <= map.zones; ++z)
    for (int f = 0; f < kSetPointFields; ++f) r.push_back({map.setPointAddress(z, f), map.width()});
  return r;
}

std::vector<Range> inputRanges(const RegisterMap& map) {
  std::vector<Range> r;
  for (int z = 1; z <= map.zones; ++z) {
    r.push_back({map.faultAddress(z), 1});
    r.push_back({map.stateAddress(z), 1});
    r.push_back({map.actualAddress(z), map.width()});
    r.push_back({map.outputAddress(z), map.width()});
  }
  return r;
}

std::optional<std::array<uint16_t, 2>> encodeValue(double value, double scale, Format format, WordOrder order) {
  if (!std::isfinite(value)) return std::nullopt;
  double scaled = value / scale;
  std::array<uint16_t, 2> out{};
  if (format == Format::Int16) {
    // 0.35 / 0.1 is 3.4999999999999996 in binary: settle the division's own error first, then
    // round half to even (the default rounding mode) as every conversion to a register does.
    double r = std::nearbyint(std::round(scaled * 1e6) / 1e6);
    if (r < -32768 || r > 32767) return std::nullopt;
    out[0] = static_cast<uint16_t>(static_cast<int16_t>(r));
    return out;
  }
  if (std::fabs(scaled) > 3.4028234663852886e38) return std::nullopt;
  float f = static_cast<float>(scaled);
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  uint16_t hi = static_cast<uint16_t>(bits >> 16), lo = static_cast<uint16_t>(bits & 0xFFFF);
  out = order == WordOrder::HighFirst ? std::array<uint16_t, 2>{hi, lo} : std::array<uint16_t, 2>{lo, hi};
  return out;
}

double decodeValue(const uint16_t* regs, double scale, Format format, WordOrder order) {
  if (format == Format::Int16) return static_cast<int16_t>(regs[0]) * scale;
  uint32_t hi = order == WordOrder::HighFirst ? regs[0] : regs[1];
  uint32_t lo = order == WordOrder::HighFirst ? regs[1] : regs[0];
  uint32_t bits = (hi << 16) | lo;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return static_cast<double>(f) * scale;
}

void RegisterImage::put(int address, const uint16_t* regs, int count) {
  size_t end = static_cast<size_t>(address + count);
  if (m_regs.size() < end) {
    m_regs.resize(end);
    m_have.resize(end, false);
  }
  for (int i = 0; i < count; ++i) {
    m_regs[static_cast<size_t>(address + i)] = regs[i];
    m_have[static_cast<size_t>(address + i)] = true;
  }
}

bool RegisterImage::has(int address, int count) const {
  if (address < 0 || static_cast<size_t>(address + count) > m_have.size()) return false;
  for (int i = 0; i < count; ++i)
    if (!m_have[static_cast<size_t>(address + i)]) return false;
  return true;
}

// Rounded to the register's resolution, so that 0.1 * 2013 shows as 201.3 and not 201.29999.
static double tidy(double v, double scale, Format format) {
  if (format != Format::Int16 || !std::isfinite(v)) return v;
  int decimals = 0;
  for (double s = scale; s < 1 && decimals < 6; s *= 10) ++decimals;
  double f = std::pow(10.0, decimals);
  return std::round(v * f) / f;
}

LiveValues decodeLive(const RegisterMap& map, const RegisterImage& input, int zone) {
  LiveValues l;
  int w = map.width();
  if (!input.has(map.faultAddress(zone), 2) || !input.has(map.actualAddress(zone), w) ||
      !input.has(map.outputAddress(zone), w)) {
    l.problem = "short response";
    return l;
  }
  l.fault = static_cast<int16_t>(*input.at(map.faultAddress(zone)));
  l.state = static_cast<int16_t>(*input.at(map.stateAddress(zone)));
  l.actual = tidy(decodeValue(input.at(map.actualAddress(zone)), map.actualScale, map.format, map.wordOrder),
                  map.actualScale, map.format);
  l.output = tidy(decodeValue(input.at(map.outputAddress(zone)), map.outputScale, map.format, map.wordOrder),
                  map.outputScale, map.format);
  if (l.state < 0 || l.state > 2) l.problem = "state " + std::to_string(l.state) + " out of range";
  else if (l.fault < 0 || l.fault > map.maxFault) l.problem = "fault number " + std::to_string(l.fault) + " out of range";
  else if (!std::isfinite(l.actual)) l.problem = "actual value is not a number";
  else if (!std::isfinite(l.output)) l.problem = "output is not a number";
  return l;
}

std::optional<SetPoints> decodeSetPoints(const RegisterMap& map, const RegisterImage& holding, int zone) {
  SetPoints s;
  int w = map.width();
  for (int f = 0; f < kSetPointFields; ++f) {
    int a = map.setPointAddress(zone, f);
    if (!holding.has(a, w)) return std::nullopt;
    const uint16_t* r = holding.at(a);
    s.values[static_cast<size_t>(f)] =
        tidy(decodeValue(r, map.setPointScale[static_cast<size_t>(f)], map.format, map.wordOrder),
             map.setPointScale[static_cast<size_t>(f)], map.format);
    if (!std::isfinite(s.values[static_cast<size_t>(f)])) return std::nullopt;
    for (int k = 0; k < w; ++k) s.raw[static_cast<size_t>(f * w + k)] = r[k];
  }
  return s;
}

EncodedSetPoints encodeSetPoints(const RegisterMap& map, const std::array<double, kSetPointFields>& values) {
  static const char* const names[] = {"set-point", "lower tolerance", "upper tolerance", "P", "I", "D"};
  EncodedSetPoints e;
  for (int f = 0; f < kSetPointFields; ++f) {
    auto r = encodeValue(values[static_cast<size_t>(f)], map.setPointScale[static_cast<size_t>(f)], map.format,
                         map.wordOrder);
    if (!r) {
      e.regs.clear();
      e.problem = std::string(names[f]) + " does not fit its register";
      return e;
    }
    for (int k = 0; k < map.width(); ++k) e.regs.push_back((*r)[static_cast<size_t>(k)]);
  }
  return e;
}

}  // namespace tavrel::io
