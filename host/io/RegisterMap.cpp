// Register map of a Modbus machine: addresses, scaling, word order and request planning.
#include "host/io/RegisterMap.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tavrel::io {

// Starts from the int16 defaults, so every scale has to be reset here: a 0.1 left behind would
// shrink float readings tenfold. The doubled width also moves the default steps to 12 holding and
// 6 input registers per zone.
RegisterMap RegisterMap::float32Defaults() {
  RegisterMap m;
  m.format = Format::Float32;
  m.setPointScale = {1, 1, 1, 1, 1, 1};
  m.actualScale = 1;
  m.outputScale = 1;
  return m;
}

// Indexed by Field, so the order must follow that enum; problem() and overlap() build their
// messages from it.
const char* const kValueNames[kZoneValues] = {"setPoint", "lowerTolerance", "upperTolerance", "p", "i", "d",
                                          "fault", "state", "actual", "output"};

const char* formatName(Format f) {
  switch (f) {
    case Format::Int16: return "int16";
    case Format::Uint16: return "uint16";
    case Format::Int32: return "int32";
    case Format::Uint32: return "uint32";
    case Format::Float32: return "float32";
  }
  // Reached only by a value outside the enumerators, such as a bad cast.
  return "?";
}

// A value's own entry is taken whole: the map's word order, byte swap and scales do not carry over
// into it. Otherwise the layout is computed for zone 1 and at() steps on from there. With the
// int16 defaults the lower tolerance has address 1 and stride 6, so zone 3 reads 1 + 2 * 6 = 13.
ValueLayout RegisterMap::layout(int field) const {
  if (custom[static_cast<size_t>(field)]) return *custom[static_cast<size_t>(field)];
  ValueLayout v;
  v.wordOrder = wordOrder;
  v.byteSwap = byteSwap;
  if (field < kSetPointFields) {
    v.table = Table::Holding;
    v.type = format;
    v.address = holdingBase + field * width();
    v.stride = holdingStep();
    v.scale = setPointScale[static_cast<size_t>(field)];
    return v;
  }
  v.table = Table::Input;
  v.stride = inputStep();
  switch (field) {
    // Fault and state stay single int16 registers with scale 1 even in a float32 map. That is why
    // the actual value begins at + 2 whatever the format, and the output at + 3 for int16 but + 4
    // for float32.
    case kFault: v.address = inputBase; v.type = Format::Int16; break;
    case kState: v.address = inputBase + 1; v.type = Format::Int16; break;
    case kActual: v.address = inputBase + 2; v.type = format; v.scale = actualScale; break;
    default: v.address = inputBase + 2 + width(); v.type = format; v.scale = outputScale; break;
  }
  return v;
}

bool RegisterMap::customised() const {
  for (const auto& c : custom)
    if (c) return true;
  return false;
}

namespace {

// Half open: end is the first register after the value, so spans 0..2 and 2..4 touch without
// overlapping.
struct Span {
  int begin, end, zone, field;
};

// The first two values of the list whose registers overlap, as a message; empty when none do.
std::string overlap(std::vector<Span> spans, const char* what) {
  // Once sorted by begin, comparing neighbours is enough: if a span reaches into any later one, it
  // also reaches into the one right after it.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  for (size_t i = 1; i < spans.size(); ++i)
    if (spans[i].begin < spans[i - 1].end)
      return std::string(what) + " overlap: zone " + std::to_string(spans[i - 1].zone) + " " +
             kValueNames[spans[i - 1].field] + " and zone " + std::to_string(spans[i].zone) + " " +
             kValueNames[spans[i].field];
  return {};
}

}  // namespace

// Returns the first problem found, and the order matters: later checks rely on earlier ones, since
// at() indexes the address list without a bounds check of its own.
std::string RegisterMap::problem() const {
  if (zones < 1 || zones > 24) return "zones must be 1..24";
  if (holdingBase < 0 || inputBase < 0) return "register addresses cannot be negative";
  // The stride checks hold only for a map without own entries, because one entry may move a value
  // out of the zone's block. Set-points of a customised map are still compared register by
  // register below.
  if (!customised() && holdingStep() < kSetPointFields * width())
    return "the holding stride is smaller than one zone's set-points";
  if (!customised() && inputStep() < 2 + 2 * width()) return "the input stride is smaller than one zone's live values";
  if (markerAddress < 0 || markerAddress > 65535) return "the change marker address must be 0..65535";
  std::vector<Span> setPoints;
  for (int f = 0; f < kZoneValues; ++f) {
    ValueLayout v = layout(f);
    const std::string name = kValueNames[f];
    // Must come before the zone loop, where at(z) would read past the end of a shorter list.
    if (!v.addresses.empty() && static_cast<int>(v.addresses.size()) != zones)
      return name + ": one address per zone (" + std::to_string(zones) + ")";
    // encodeValue divides by the scale, so zero is refused everywhere. A negative scale passes
    // only in a value's own entry; the layout's scales must be positive.
    if (!(v.scale != 0) || !std::isfinite(v.scale) || (!custom[static_cast<size_t>(f)] && !(v.scale > 0)))
      return "every scale must be above 0";
    if (!std::isfinite(v.offset)) return name + ": the offset must be a number";
    if (v.bit >= 0) {
      if (f < kFault) return name + ": a set-point cannot be a bit field";
      if (v.type == Format::Float32) return name + ": a bit field needs an integer type";
      // Bit 12 with 4 bits just fills a 16-bit register (12 + 4 = 16); bit 13 with 4 bits does not
      // fit.
      if (v.bits < 1 || v.bit + v.bits > 16 * v.width()) return name + ": the bit field does not fit its register";
    }
    if (f < kFault && v.table != Table::Holding) return name + ": set-points lie in holding registers";
    // Each zone is tried, not just the last: an address list or a negative stride can put the
    // extreme address at any zone.
    for (int z = 1; z <= zones; ++z) {
      int a = v.at(z);
      if (a < 0) return "register addresses cannot be negative";
      // The end may equal 65536: a two-register value at 65534 still fits, one at 65535 does not.
      if (a + v.width() > 65536)
        return std::string(v.table == Table::Holding ? "holding" : "input") + " registers beyond 65535";
      // Only set-points are collected, so live values may share a register, for instance fault and
      // state as bit fields of one word.
      if (f < kFault) setPoints.push_back({a, a + v.width(), z, f});
    }
  }
  if (std::string o = overlap(setPoints, "set-point registers"); !o.empty()) return o;
  // Coils have an address space of their own in Modbus, so only a marker in a holding register can
  // collide with a set-point.
  if (markerKind == MarkerKind::Holding)
    for (const Span& sp : setPoints)
      if (markerAddress >= sp.begin && markerAddress < sp.end) return "the change marker lies among the set-point registers";
  // The upper limit is what the int16_t fault of LiveValues can hold.
  if (maxFault < 0 || maxFault > 32767) return "maxFault must be 0..32767";
  // At least 2, so that a two-register value fits into one request.
  if (maxBlock < 2 || maxBlock > kMaxRegistersPerRequest) return "maxBlock must be 2..125";
  if (maxGap < 0 || maxGap > kMaxRegistersPerRequest) return "maxGap must be 0..125";
  return {};
}

bool operator==(const Range& a, const Range& b) { return a.address == b.address && a.count == b.count; }

// Greedy over the sorted ranges: each one extends the last block or opens a new one. Ranges {0,2},
// {2,2}, {5,1} give {0,4} and {5,1} with maxGap 0, but a single {0,6} with maxGap 1.
std::vector<Range> planBlocks(std::vector<Range> values, int maxCount, int maxGap) {
  std::sort(values.begin(), values.end(), [](const Range& a, const Range& b) { return a.address < b.address; });
  std::vector<Range> blocks;
  for (const Range& v : values) {
    if (!blocks.empty()) {
      Range& b = blocks.back();
      int end = b.address + b.count;
      // The maximum matters for duplicates and for ranges inside the block, such as two bit fields
      // of one register: without it the block would shrink and lose registers already planned.
      int newEnd = std::max(end, v.address + v.count);
      if (v.address <= end + maxGap && newEnd - b.address <= maxCount) {
        b.count = newEnd - b.address;
        continue;
      }
    }
    // A range is pushed whole, even if it alone is longer than maxCount; the caller keeps maxCount
    // at least as large as its widest value.
    blocks.push_back(v);
  }
  return blocks;
}

// Goes by the table each value really lies in, so a live value kept in holding registers lands
// among the holding ranges. The result is unsorted and may hold duplicates; planBlocks copes with
// both.
static std::vector<Range> rangesOf(const RegisterMap& map, Table table) {
  std::vector<Range> r;
  for (int f = 0; f < kZoneValues; ++f) {
    ValueLayout v = map.layout(f);
    if (v.table != table) continue;
    for (int z = 1; z <= map.zones; ++z) r.push_back({v.at(z), v.width()});
  }
  return r;
}

std::vector<Range> holdingRanges(const RegisterMap& map) { return rangesOf(map, Table::Holding); }
std::vector<Range> inputRanges(const RegisterMap& map) { return rangesOf(map, Table::Input); }

// A short form for a plain value: offset 0, no byte swap and no bit field, as ValueLayout defaults
// them.
std::optional<std::array<uint16_t, 2>> encodeValue(double value, double scale, Format format, WordOrder order) {
  ValueLayout v;
  v.scale = scale;
  v.type = format;
  v.wordOrder = order;
  return encodeValue(value, v);
}

double decodeValue(const uint16_t* regs, double scale, Format format, WordOrder order) {
  ValueLayout v;
  v.scale = scale;
  v.type = format;
  v.wordOrder = order;
  return decodeValue(regs, v);
}

namespace {

// Its own inverse (0x1234 becomes 0x3412 and back), so gather and scatter share it.
uint16_t swapBytes(uint16_t r) { return static_cast<uint16_t>((r << 8) | (r >> 8)); }

// The value's register words as one 32-bit (or 16-bit) pattern, and back.
uint32_t gather(const uint16_t* regs, const ValueLayout& v) {
  // Bytes are swapped within each register first, then the word order decides which register is
  // the high half. High word first, 0x3F80 0x0000 gives 0x3F800000, which is 1.0 as a float32.
  auto reg = [&](int k) { return v.byteSwap ? swapBytes(regs[k]) : regs[k]; };
  if (v.width() == 1) return reg(0);
  uint32_t hi = v.wordOrder == WordOrder::HighFirst ? reg(0) : reg(1);
  uint32_t lo = v.wordOrder == WordOrder::HighFirst ? reg(1) : reg(0);
  return (hi << 16) | lo;
}

// The exact inverse of gather. For a one-register value the second element is only filler, so
// callers must take width() registers and no more.
std::array<uint16_t, 2> scatter(uint32_t bits, const ValueLayout& v) {
  auto reg = [&](uint16_t r) { return v.byteSwap ? swapBytes(r) : r; };
  if (v.width() == 1) return {reg(static_cast<uint16_t>(bits)), 0};
  uint16_t hi = reg(static_cast<uint16_t>(bits >> 16)), lo = reg(static_cast<uint16_t>(bits & 0xFFFF));
  return v.wordOrder == WordOrder::HighFirst ? std::array<uint16_t, 2>{hi, lo} : std::array<uint16_t, 2>{lo, hi};
}

}  // namespace

// Undoes decodeValue's raw * scale + offset, then refuses what the type cannot hold instead of
// clamping it. At scale 0.1, 0.35 settles to 3.5 and becomes 4, while 0.25 gives 2.5 and becomes
// 2.
std::optional<std::array<uint16_t, 2>> encodeValue(double value, const ValueLayout& v) {
  if (!std::isfinite(value)) return std::nullopt;
  double scaled = (value - v.offset) / v.scale;
  if (v.type == Format::Float32) {
    // Checked before the cast, because converting a double beyond float's range is undefined.
    if (std::fabs(scaled) > 3.4028234663852886e38) return std::nullopt;
    float f = static_cast<float>(scaled);
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return scatter(bits, v);
  }
  // 0.35 / 0.1 is 3.4999999999999996 in binary: settle the division's own error first, then
  // round half to even (the default rounding mode) as every conversion to a register does.
  double r = std::nearbyint(std::round(scaled * 1e6) / 1e6);
  double lo = 0, hi = 0;
  switch (v.type) {
    case Format::Int16: lo = -32768, hi = 32767; break;
    case Format::Uint16: lo = 0, hi = 65535; break;
    case Format::Int32: lo = -2147483648.0, hi = 2147483647.0; break;
    default: lo = 0, hi = 4294967295.0; break;
  }
  // A bit field counts as unsigned whatever the register's type, so its own range replaces the
  // type's: 4 bits hold 0..15.
  if (v.bit >= 0) lo = 0, hi = std::ldexp(1.0, v.bits) - 1;
  if (r < lo || r > hi) return std::nullopt;
  // A negative double cast straight to uint32_t is undefined, hence the step through int64_t: -5
  // becomes 0xFFFFFFFB, and scatter keeps 0xFFFB for an int16.
  uint32_t bits = r < 0 ? static_cast<uint32_t>(static_cast<int64_t>(r)) : static_cast<uint32_t>(r);
  // The register's other bits come out as zero; nothing is merged with what the machine holds
  // there.
  if (v.bit >= 0) bits <<= v.bit;
  return scatter(bits, v);
}

double decodeValue(const uint16_t* regs, const ValueLayout& v) {
  uint32_t bits = gather(regs, v);
  double raw = 0;
  if (v.bit >= 0) {
    // Shifting 1u by 32 is undefined, so a full-width field takes 0u - 1u, which is all ones.
    // Register 0x0025 with bit 4 and 2 bits gives 2.
    raw = static_cast<double>((bits >> v.bit) & ((v.bits >= 32 ? 0u : (1u << v.bits)) - 1u));
  } else {
    switch (v.type) {
      // Cut to 16 bits first, then read as signed: 0xFFFB is -5, or -0.5 at scale 0.1.
      case Format::Int16: raw = static_cast<int16_t>(static_cast<uint16_t>(bits)); break;
      case Format::Uint16: raw = static_cast<uint16_t>(bits); break;
      case Format::Int32: raw = static_cast<int32_t>(bits); break;
      case Format::Uint32: raw = bits; break;
      case Format::Float32: {
        float f;
        std::memcpy(&f, &bits, sizeof f);
        raw = f;
        break;
      }
    }
  }
  return raw * v.scale + v.offset;
}

// Both vectors grow together to the highest address seen, so has() can bound them by one size. The
// address must not be negative. clear() drops only the flags and old register contents remain, so
// has() must be asked before at().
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

// Every register must be present: a two-register value of which only one half arrived counts as
// absent.
bool RegisterImage::has(int address, int count) const {
  if (address < 0 || static_cast<size_t>(address + count) > m_have.size()) return false;
  for (int i = 0; i < count; ++i)
    if (!m_have[static_cast<size_t>(address + i)]) return false;
  return true;
}

// Rounded to the register's resolution, so that 0.1 * 2013 shows as 201.3 and not 201.29999.
static double tidy(double v, const ValueLayout& layout) {
  // A float32 has no fixed decimal step to round to, and NaN or infinity must reach the caller's
  // checks unchanged.
  if (layout.type == Format::Float32 || !std::isfinite(v)) return v;
  int decimals = 0;
  for (double s = std::fabs(layout.scale); s < 1 && decimals < 6; s *= 10) ++decimals;
  // The offset's fraction may need more decimals than the scale does. With scale 1 and offset 0.25
  // the loop stops at two, so 7.25 is kept and not rounded to 7.
  double o = std::fabs(layout.offset - std::trunc(layout.offset));
  int od = 0;
  for (; od < 6 && std::fabs(o * std::pow(10.0, od) - std::round(o * std::pow(10.0, od))) > 1e-9; ++od) {
  }
  double f = std::pow(10.0, std::max(decimals, od));
  return std::round(v * f) / f;
}

// The empty holding image makes any live value that the map keeps in holding registers end as
// short-response.
LiveValues decodeLive(const RegisterMap& map, const RegisterImage& input, int zone) {
  return decodeLive(map, input, RegisterImage{}, zone);
}

LiveValues decodeLive(const RegisterMap& map, const RegisterImage& input, const RegisterImage& holding, int zone) {
  LiveValues l;
  std::array<double, 4> v{};
  for (int f = kFault; f < kZoneValues; ++f) {
    ValueLayout s = map.layout(f);
    const RegisterImage& img = s.table == Table::Input ? input : holding;
    int a = s.at(zone);
    // The first absent value ends the decoding with the numbers still at 0, so callers must look
    // at problem before using them.
    if (!img.has(a, s.width())) {
      l.problem = reason("short-response");
      return l;
    }
    v[static_cast<size_t>(f - kFault)] = tidy(decodeValue(img.at(a), s), s);
  }
  // What does not fit an int16, or is not finite, becomes -1, which both range checks below
  // refuse; the reason then reports -1 and not the reading itself.
  auto small = [](double x) {
    return std::isfinite(x) && x >= -32768 && x <= 32767 ? static_cast<int16_t>(std::lround(x)) : int16_t{-1};
  };
  l.fault = small(v[0]);
  l.state = small(v[1]);
  l.actual = v[2];
  l.output = v[3];
  // Comparing with the unrounded value catches fractions: 1.5 rounds to 2, which is in range but
  // differs. State is judged first, then fault, actual and output, and only the first failure is
  // reported.
  if (l.state < 0 || l.state > 2 || v[1] != l.state) l.problem = reason("state-range", {{"value", std::to_string(l.state)}});
  else if (l.fault < 0 || l.fault > map.maxFault || v[0] != l.fault)
    l.problem = reason("fault-range", {{"value", std::to_string(l.fault)}});
  else if (!std::isfinite(l.actual)) l.problem = reason("actual-nan");
  else if (!std::isfinite(l.output)) l.problem = reason("output-nan");
  return l;
}

// All or nothing: one absent register or one value that is not finite discards the whole zone.
std::optional<SetPoints> decodeSetPoints(const RegisterMap& map, const RegisterImage& holding, int zone) {
  SetPoints s;
  size_t k = 0;
  for (int f = 0; f < kSetPointFields; ++f) {
    ValueLayout layout = map.layout(f);
    int a = layout.at(zone);
    if (!holding.has(a, layout.width())) return std::nullopt;
    const uint16_t* r = holding.at(a);
    s.values[static_cast<size_t>(f)] = tidy(decodeValue(r, layout), layout);
    if (!std::isfinite(s.values[static_cast<size_t>(f)])) return std::nullopt;
    // Registers are kept as read, value after value and without gaps, in the same order as
    // encodeSetPoints builds them. Six int16 values fill the first 6 of the 12 places and the rest
    // stay 0.
    for (int w = 0; w < layout.width(); ++w) s.raw[k++] = r[w];
  }
  return s;
}

EncodedSetPoints encodeSetPoints(const RegisterMap& map, const std::array<double, kSetPointFields>& values) {
  static const char* const names[] = {"set-point", "lower tolerance", "upper tolerance", "P", "I", "D"};
  EncodedSetPoints e;
  for (int f = 0; f < kSetPointFields; ++f) {
    ValueLayout layout = map.layout(f);
    auto r = encodeValue(values[static_cast<size_t>(f)], layout);
    if (!r) {
      // Drops the values already encoded, so a failed result never carries part of a zone's
      // set-points.
      e.regs.clear();
      e.problem = reason("does-not-fit", {{"field", names[f]}});
      return e;
    }
    for (int k = 0; k < layout.width(); ++k) e.regs.push_back((*r)[static_cast<size_t>(k)]);
  }
  return e;
}

// Expects regs in the order of encodeSetPoints, which goes by field and not by address. With the
// int16 defaults zone 2 becomes one write of six registers at address 6.
std::vector<RegisterWrite> setPointWrites(const RegisterMap& map, int zone, const std::vector<uint16_t>& regs) {
  // Register by register at its address, then joined where they follow each other.
  std::vector<std::pair<int, uint16_t>> at;
  size_t k = 0;
  for (int f = 0; f < kSetPointFields; ++f) {
    ValueLayout layout = map.layout(f);
    for (int w = 0; w < layout.width() && k < regs.size(); ++w) at.emplace_back(layout.at(zone) + w, regs[k++]);
  }
  // Own entries may place the fields in any order, and the joining below sees only neighbours.
  std::sort(at.begin(), at.end());
  std::vector<RegisterWrite> out;
  for (const auto& [a, r] : at) {
    // A gap or a full request opens a new write. Modbus allows 123 registers in one write, fewer
    // than the 125 of a read, so maxBlock alone is not a sufficient limit.
    if (out.empty() || out.back().address + static_cast<int>(out.back().regs.size()) != a ||
        static_cast<int>(out.back().regs.size()) >= std::min(map.maxBlock, 123))
      out.push_back({a, {}});
    out.back().regs.push_back(r);
  }
  return out;
}

std::vector<Range> setPointRanges(const RegisterMap& map, int zone) {
  std::vector<Range> r;
  for (int f = 0; f < kSetPointFields; ++f) {
    ValueLayout layout = map.layout(f);
    r.push_back({layout.at(zone), layout.width()});
  }
  // No gap is bridged, so the read-back covers the set-points' own registers and nothing between
  // them.
  return planBlocks(r, map.maxBlock);
}

}  // namespace tavrel::io
