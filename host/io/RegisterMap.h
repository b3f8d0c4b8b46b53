// Where a machine's zone variables live in a Modbus server's registers, how values are scaled
// and packed, and how the registers of one poll are gathered into as few requests as possible.
//
// Default map (zone z = 1..zones, i = z - 1, w = 1 for int16 and 2 for float32):
//   holding registers, from holdingBase, stride 6 * w per zone:
//     + 0 set-point, + w lower tolerance (positive deviation), + 2w upper tolerance,
//     + 3w P, + 4w I, + 5w D                              (the set-point array, elements 0..5)
//   input registers, from inputBase, stride 2 + 2 * w per zone:
//     + 0 fault number, + 1 state (0 off, 1 on, 2 fault), + 2 actual value, + 2 + w output
//   change marker: holding register 1000 (or a coil), written 1 after new set-points
// int16 values are signed and scaled (register = value / scale, rounded half to even):
// 0.1 for set-point, tolerances, P and the actual value, 1 for I, D and the output. float32
// values take two registers, high word first unless the map says "low-first"; their scale
// is 1 unless given. Fault number and state are single registers unless a value's own
// entry says otherwise.
//
// Any value may have an entry of its own (ValueLayout): its table, its address for zone 1 and
// its step per zone (or one address per zone), its type (int16, uint16, int32, uint32,
// float32), word and byte order, scale and offset (value = register * scale + offset), and
// for fault and state a bit field (bits bit .. bit + bits - 1 of the register).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/io/Reason.h"

namespace tavrel::io {

enum class Format { Int16, Uint16, Int32, Uint32, Float32 };
enum class WordOrder { HighFirst, LowFirst };
enum class MarkerKind { Holding, Coil };
// How the controller learns of new set-points: level (the marker written 1; the controller
// resets it), edge (written 0, then 1, so that every change is a rising edge), reset (written
// 1 only once the controller has reset it to 0 after the last change).
enum class MarkerHandshake { Level, Edge, Reset };
enum class Table { Holding, Input };

inline constexpr int kSetPointFields = 6;  // set-point, lower, upper tolerance, P, I, D
inline constexpr int kMaxRegistersPerRequest = 125;

// The values of a zone, in the order of the set-point array and then the live values.
enum Field : int { kSetPoint, kLower, kUpper, kP, kI, kD, kFault, kState, kActual, kOutput };
inline constexpr int kZoneValues = 10;
// Their names in the connections file.
extern const char* const kValueNames[kZoneValues];

inline int widthOf(Format f) { return f == Format::Int16 || f == Format::Uint16 ? 1 : 2; }
const char* formatName(Format f);

// Where one value lies and how it is packed.
struct ValueLayout {
  Table table = Table::Holding;
  int address = 0;             // zone 1's first register
  int stride = 0;              // registers from one zone's value to the next
  std::vector<int> addresses;  // one per zone, when the zones do not follow a stride
  Format type = Format::Int16;
  WordOrder wordOrder = WordOrder::HighFirst;
  bool byteSwap = false;       // the low byte comes first within each register
  double scale = 1, offset = 0;
  int bit = -1, bits = 0;      // a bit field of an integer register; bit -1: the whole value

  int width() const { return widthOf(type); }
  int at(int zone) const {
    return addresses.empty() ? address + (zone - 1) * stride : addresses[static_cast<size_t>(zone - 1)];
  }
};

struct RegisterMap {
  int zones = 24;
  Format format = Format::Int16;
  WordOrder wordOrder = WordOrder::HighFirst;
  int holdingBase = 0;
  int holdingStride = 0;  // registers from one zone's set-point to the next; 0: 6 * width()
  int inputBase = 0;
  int inputStride = 0;    // 0: 2 + 2 * width()
  std::array<double, kSetPointFields> setPointScale{0.1, 0.1, 0.1, 0.1, 1, 1};
  double actualScale = 0.1;
  double outputScale = 1;
  MarkerKind markerKind = MarkerKind::Holding;
  int markerAddress = 1000;
  MarkerHandshake markerHandshake = MarkerHandshake::Level;
  int maxFault = 3;          // fault numbers 0..maxFault are the machine's; others are bad data
  int maxBlock = kMaxRegistersPerRequest;
  int maxGap = 0;            // unused registers a request may read across to save a request
  bool byteSwap = false;     // every value's bytes low first within a register
  // Values placed by an entry of their own; the others follow the layout above.
  std::array<std::optional<ValueLayout>, kZoneValues> custom;

  // The int16 defaults with the float32 scales (all 1), for a map that says "float32".
  static RegisterMap float32Defaults();

  int width() const { return widthOf(format); }
  // Where a value lies and how it is packed: its own entry, or the layout's.
  ValueLayout layout(int field) const;
  bool customised() const;
  int holdingStep() const { return holdingStride ? holdingStride : kSetPointFields * width(); }
  int inputStep() const { return inputStride ? inputStride : 2 + 2 * width(); }
  int setPointAddress(int zone, int field) const { return layout(field).at(zone); }  // zone 1-based, field 0..5
  int faultAddress(int zone) const { return layout(kFault).at(zone); }
  int stateAddress(int zone) const { return layout(kState).at(zone); }
  int actualAddress(int zone) const { return layout(kActual).at(zone); }
  int outputAddress(int zone) const { return layout(kOutput).at(zone); }

  // Empty when the map is usable; otherwise what is wrong with it (overlapping zones,
  // addresses beyond 65535, a scale of 0, ...).
  std::string problem() const;
};

// One value's registers (address, count) and a read request.
struct Range {
  int address = 0;
  int count = 1;
};
bool operator==(const Range& a, const Range& b);

// Gathers the values' ranges into requests of at most maxCount registers, bridging gaps of
// up to maxGap unused registers; a value is never split over two requests. Ranges may come
// in any order; the requests come sorted by address.
std::vector<Range> planBlocks(std::vector<Range> values, int maxCount, int maxGap = 0);

// The holding registers of every zone's set-points (and of live values kept in holding
// registers) and the input registers of every zone's live values, as value ranges for
// planBlocks.
std::vector<Range> holdingRanges(const RegisterMap& map);
std::vector<Range> inputRanges(const RegisterMap& map);

// One scaled value into its registers (1 or 2 of out): nothing when it does not fit (an int16
// beyond -32768..32767 after scaling, or a value that is not finite).
std::optional<std::array<uint16_t, 2>> encodeValue(double value, double scale, Format format,
                                                   WordOrder order);
// Registers back into the value (NaN stays NaN: the caller judges it).
double decodeValue(const uint16_t* regs, double scale, Format format, WordOrder order);
// The same after a value's own packing: byte and word order, type, bit field, scale, offset.
std::optional<std::array<uint16_t, 2>> encodeValue(double value, const ValueLayout& layout);
double decodeValue(const uint16_t* regs, const ValueLayout& layout);

// The registers read in one poll, by address; absent where a request failed or came short.
class RegisterImage {
 public:
  void clear() { m_have.assign(m_have.size(), false); }
  void put(int address, const uint16_t* regs, int count);
  bool has(int address, int count) const;
  const uint16_t* at(int address) const { return &m_regs[static_cast<size_t>(address)]; }

 private:
  std::vector<uint16_t> m_regs;
  std::vector<bool> m_have;
};

// One zone's live values as the machine reported them, judged: problem is empty when they
// are good, else names the cause (state-range "state 7 out of range", actual-nan,
// short-response).
struct LiveValues {
  int16_t fault = 0, state = 0;
  double actual = 0, output = 0;
  Reason problem;
};
LiveValues decodeLive(const RegisterMap& map, const RegisterImage& input, int zone);
// The same for a map that keeps live values in holding registers too.
LiveValues decodeLive(const RegisterMap& map, const RegisterImage& input, const RegisterImage& holding, int zone);

// One zone's set-points from the holding registers; nothing when they were not delivered.
struct SetPoints {
  std::array<double, kSetPointFields> values{};
  std::array<uint16_t, 2 * kSetPointFields> raw{};  // the registers as read, for comparison
};
std::optional<SetPoints> decodeSetPoints(const RegisterMap& map, const RegisterImage& holding, int zone);
// The registers to write for a zone's six set-points, value after value (each its width),
// or a message naming the value that does not fit.
struct EncodedSetPoints {
  std::vector<uint16_t> regs;
  Reason problem;
};
EncodedSetPoints encodeSetPoints(const RegisterMap& map, const std::array<double, kSetPointFields>& values);
// Those registers as write requests of contiguous registers (at most maxBlock each) for a zone.
struct RegisterWrite {
  int address = 0;
  std::vector<uint16_t> regs;
};
std::vector<RegisterWrite> setPointWrites(const RegisterMap& map, int zone, const std::vector<uint16_t>& regs);
// The holding ranges a zone's set-points occupy (for the read-back).
std::vector<Range> setPointRanges(const RegisterMap& map, int zone);

}  // namespace tavrel::io
