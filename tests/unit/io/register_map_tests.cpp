// Register map: addresses, scaling, word order, request planning and judging live values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "host/io/Link.h"
#include "host/io/RegisterMap.h"

namespace tavrel::io {
namespace {

// Pins down how zone values map to 16-bit registers and back. Table-driven tests run encodeValue
// and decodeValue over number formats, word and byte orders, scales and range limits. The others
// build a RegisterMap, adjust it through custom layouts, and follow it through address
// calculation, problem(), request planning with planBlocks, and set-point writes. Live values are
// decoded from a RegisterImage, which a test must first fill with put() at the addresses the map
// expects.
struct EncodeCase {
  const char* name;
  double value, scale;
  Format format;
  WordOrder order;
  std::optional<std::array<uint16_t, 2>> regs;  // nothing: does not fit
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// EncodeCase; without it a failure would show the struct's raw bytes instead of the row's name.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }
class Encode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Encode, ValueToRegistersAndBack) {
  const EncodeCase& c = GetParam();
  auto r = encodeValue(c.value, c.scale, c.format, c.order);
  // Whether the value fits is compared first and stops the test on a mismatch, so neither optional
  // is read below while empty.
  ASSERT_EQ(r.has_value(), c.regs.has_value());
  if (!r) return;
  // An Int16 fills one register, so the second number in its table rows is filler and is not
  // compared.
  int w = c.format == Format::Int16 ? 1 : 2;
  for (int k = 0; k < w; ++k) EXPECT_EQ((*r)[k], (*c.regs)[k]) << "register " << k;
  double back = decodeValue(r->data(), c.scale, c.format, c.order);
  // Rounding to a whole step can lose half a step: 0.25 at scale 0.1 is stored as 2 and comes back
  // as 0.2, off by 0.05. Float32 loses precision in proportion to the value, hence the relative
  // tolerance.
  EXPECT_NEAR(back, c.value, c.format == Format::Int16 ? c.scale / 2 + 1e-9 : std::fabs(c.value) * 1e-6);
}

const WordOrder Hi = WordOrder::HighFirst, Lo = WordOrder::LowFirst;
// Stored number is value / scale: -10 at 0.1 is -100, which as 16 bits is 65536 - 100 = 65436.
// Exact halves go to the even neighbour, so 2.5 steps give 2 and 3.5 give 4. 3276.8 would need
// 32768, one more than a signed register holds, and is refused rather than clamped.
INSTANTIATE_TEST_SUITE_P(
    Table, Encode,
    ::testing::Values(
        EncodeCase{"tenths", 201.3, 0.1, Format::Int16, Hi, std::array<uint16_t, 2>{2013, 0}},
        EncodeCase{"negative_is_twos_complement", -10, 0.1, Format::Int16, Hi, std::array<uint16_t, 2>{65436, 0}},
        EncodeCase{"half_rounds_to_even_down", 0.25, 0.1, Format::Int16, Hi, std::array<uint16_t, 2>{2, 0}},
        EncodeCase{"half_rounds_to_even_up", 0.35, 0.1, Format::Int16, Hi, std::array<uint16_t, 2>{4, 0}},
        EncodeCase{"largest", 3276.7, 0.1, Format::Int16, Hi, std::array<uint16_t, 2>{32767, 0}},
        EncodeCase{"too_large", 3276.8, 0.1, Format::Int16, Hi, std::nullopt},
        EncodeCase{"too_small", -3276.9, 0.1, Format::Int16, Hi, std::nullopt},
        EncodeCase{"not_a_number", std::nan(""), 1, Format::Int16, Hi, std::nullopt},
        EncodeCase{"whole_scale", 60, 1, Format::Int16, Hi, std::array<uint16_t, 2>{60, 0}},
        // 200.5f = 0x43488000
        EncodeCase{"float_high_first", 200.5, 1, Format::Float32, Hi, std::array<uint16_t, 2>{0x4348, 0x8000}},
        EncodeCase{"float_low_first", 200.5, 1, Format::Float32, Lo, std::array<uint16_t, 2>{0x8000, 0x4348}},
        EncodeCase{"float_scaled", 200.5, 0.5, Format::Float32, Hi, std::array<uint16_t, 2>{0x43C8, 0x8000}},
        EncodeCase{"float_infinite", std::numeric_limits<double>::infinity(), 1, Format::Float32, Hi, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Known register patterns of each type and packing, as controller manuals give them.
struct PackCase {
  const char* name;
  ValueLayout layout;
  double value;
  std::array<uint16_t, 2> regs;
};

// The defaults describe a plain high-word-first value, so a table row spells out only what
// differs. Address, stride and bit fields keep whatever ValueLayout starts with.
ValueLayout packing(Format t, WordOrder w = WordOrder::HighFirst, bool byteSwap = false, double scale = 1,
                  double offset = 0) {
  ValueLayout v;
  v.type = t;
  v.wordOrder = w;
  v.byteSwap = byteSwap;
  v.scale = scale;
  v.offset = offset;
  return v;
}

void PrintTo(const PackCase& c, std::ostream* os) { *os << c.name; }
class Pack : public ::testing::TestWithParam<PackCase> {};

TEST_P(Pack, KnownRegisters) {
  const PackCase& c = GetParam();
  auto r = encodeValue(c.value, c.layout);
  ASSERT_TRUE(r);
  for (int k = 0; k < c.layout.width(); ++k) EXPECT_EQ((*r)[k], c.regs[k]) << "register " << k;
  // Decodes the table's registers, not the ones just encoded, so an error made the same way in
  // both directions cannot cancel out.
  EXPECT_DOUBLE_EQ(decodeValue(c.regs.data(), c.layout), c.value);
}

// The offset is taken off before scaling: (201.3 + 100) / 0.1 = 3013. Word order and byte swap are
// independent: -100000 is FFFE 7960, low word first makes it 7960 FFFE, and swapping bytes inside
// each word makes it FEFF 6079.
INSTANTIATE_TEST_SUITE_P(
    Table, Pack,
    ::testing::Values(
        PackCase{"int16_negative", packing(Format::Int16), -2, {0xFFFE, 0}},
        PackCase{"int16_byte_swapped", packing(Format::Int16, Hi, true), 0x0102, {0x0201, 0}},
        PackCase{"uint16_top", packing(Format::Uint16), 65535, {0xFFFF, 0}},
        PackCase{"uint16_scaled_offset", packing(Format::Uint16, Hi, false, 0.1, -100), 201.3, {3013, 0}},
        PackCase{"int32_high_first", packing(Format::Int32), -100000, {0xFFFE, 0x7960}},
        PackCase{"int32_low_first", packing(Format::Int32, Lo), -100000, {0x7960, 0xFFFE}},
        PackCase{"int32_bytes_swapped", packing(Format::Int32, Hi, true), -100000, {0xFEFF, 0x6079}},
        PackCase{"uint32_big", packing(Format::Uint32), 4000000000.0, {0xEE6B, 0x2800}},
        PackCase{"uint32_low_first_swapped", packing(Format::Uint32, Lo, true), 4000000000.0, {0x0028, 0x6BEE}},
        PackCase{"float32_bytes_swapped", packing(Format::Float32, Hi, true), 200.5, {0x4843, 0x0080}},
        PackCase{"float32_all_swapped", packing(Format::Float32, Lo, true), 200.5, {0x0080, 0x4843}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RegisterMapTest, OutOfRangeForTheType) {
  EXPECT_FALSE(encodeValue(-1, packing(Format::Uint16)));
  EXPECT_FALSE(encodeValue(65536, packing(Format::Uint16)));
  EXPECT_FALSE(encodeValue(-1, packing(Format::Uint32)));
  // 2147483648 is 2^31, one past the largest signed 32-bit number, while its negative below is
  // exactly the smallest and must still fit.
  EXPECT_FALSE(encodeValue(2147483648.0, packing(Format::Int32)));
  EXPECT_TRUE(encodeValue(-2147483648.0, packing(Format::Int32)));
}

TEST(RegisterMapTest, StateAndFaultAsBitFields) {
  // One status word per zone: bit 0 on, bits 4..6 the fault number.
  RegisterMap m;
  m.zones = 2;
  // layout() gives the layout in force as a starting point; the changed copy takes effect only
  // once it is stored in m.custom.
  ValueLayout state = m.layout(kState), fault = m.layout(kFault);
  state.address = fault.address = 100;
  // With stride 1 zone 2's status word is at 101. State and fault share each word, told apart by
  // their bit ranges alone.
  state.stride = fault.stride = 1;
  state.bit = 0, state.bits = 1;
  fault.bit = 4, fault.bits = 3;
  m.custom[kState] = state;
  m.custom[kFault] = fault;
  ValueLayout actual = m.layout(kActual);
  // A Float32 takes two registers, so the stride has to be at least 2; zone 2's value starts at
  // 202.
  actual.address = 200, actual.stride = 2, actual.type = Format::Float32, actual.scale = 1;
  m.custom[kActual] = actual;
  ValueLayout output = m.layout(kOutput);
  output.address = 300, output.stride = 1, output.type = Format::Uint16;
  m.custom[kOutput] = output;
  ASSERT_EQ(m.problem(), "");
  RegisterImage img;
  // Zone 2's word 0x0031 is binary 0011 0001: bit 0 gives state 1, and bits 4 to 6 give fault 3.
  // Zone 1's 0x0001 gives state 1 and fault 0.
  std::vector<uint16_t> status{0x0001, 0x0031}, actuals{0x4348, 0x8000, 0, 0}, outputs{40, 0};
  img.put(100, status.data(), 2);
  img.put(200, actuals.data(), 4);
  img.put(300, outputs.data(), 2);
  LiveValues z1 = decodeLive(m, img, 1);
  EXPECT_EQ(z1.problem.text(), "");
  EXPECT_EQ(z1.state, 1);
  EXPECT_EQ(z1.fault, 0);
  EXPECT_DOUBLE_EQ(z1.actual, 200.5);
  EXPECT_DOUBLE_EQ(z1.output, 40);
  LiveValues z2 = decodeLive(m, img, 2);
  EXPECT_EQ(z2.fault, 3);
  EXPECT_EQ(z2.state, 1);
  status[1] = 0x0051;  // fault 5 beyond maxFault 3
  // Putting the same addresses again replaces what the image held, so the next decode sees fault
  // 5.
  img.put(100, status.data(), 2);
  EXPECT_EQ(decodeLive(m, img, 2).problem.text(), "fault number 5 out of range");
  // The status words and the values lie apart: four requests, none across the gaps.
  EXPECT_EQ(planBlocks(inputRanges(m), m.maxBlock, m.maxGap),
            (std::vector<Range>{{100, 2}, {200, 4}, {300, 2}}));
}

TEST(RegisterMapTest, SetPointsApartAreWrittenInRuns) {
  RegisterMap m;
  m.zones = 2;
  ValueLayout d = m.layout(kD);
  d.address = 900;
  d.stride = 1;
  d.type = Format::Uint16;
  m.custom[kD] = d;
  ASSERT_EQ(m.problem(), "");
  // The first four values are in tenths and the last two in whole units, so 200 becomes 2000 but
  // 60 stays 60.
  EncodedSetPoints e = encodeSetPoints(m, {200, 10, 10, 8, 60, 7});
  ASSERT_EQ(e.problem.text(), "");
  auto writes = setPointWrites(m, 2, e.regs);
  // Zone 2's first five values sit together at 6 to 10, and the sixth at 900 + 1 = 901. One write
  // cannot skip the registers between, so each unbroken run becomes its own.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].address, 6);
  EXPECT_EQ(writes[0].regs, (std::vector<uint16_t>{2000, 100, 100, 80, 60}));
  EXPECT_EQ(writes[1].address, 901);
  EXPECT_EQ(writes[1].regs, (std::vector<uint16_t>{7}));
  EXPECT_EQ(setPointRanges(m, 2), (std::vector<Range>{{6, 5}, {901, 1}}));
}

TEST(RegisterMapTest, DefaultAddressesPerZone) {
  RegisterMap m;
  EXPECT_EQ(m.setPointAddress(1, 0), 0);
  EXPECT_EQ(m.setPointAddress(1, 5), 5);
  EXPECT_EQ(m.setPointAddress(2, 0), 6);
  // Six registers a zone: 23 * 6 + 5 = 143. The input side has four, in the order fault, state,
  // actual, output, so zone 24's output is at 23 * 4 + 3 = 95.
  EXPECT_EQ(m.setPointAddress(24, 5), 143);
  EXPECT_EQ(m.faultAddress(1), 0);
  EXPECT_EQ(m.stateAddress(1), 1);
  EXPECT_EQ(m.actualAddress(2), 6);
  EXPECT_EQ(m.outputAddress(24), 95);
  RegisterMap f = RegisterMap::float32Defaults();
  // Floats double the holding stride to 12, so value 1 of zone 2 is at 12 + 2 = 14. On the input
  // side fault and state still take one register each and the two floats two each, a stride of 6.
  EXPECT_EQ(f.setPointAddress(2, 1), 14);
  EXPECT_EQ(f.actualAddress(2), 8);
  EXPECT_EQ(f.outputAddress(2), 10);
  EXPECT_EQ(m.problem(), "");
  EXPECT_EQ(f.problem(), "");
}

TEST(RegisterMapTest, ProblemsOfAMapAreNamed) {
  struct Case {
    void (*change)(RegisterMap&);
    const char* expected;
  };
  // Each change breaks one rule of an otherwise valid map: a stride of 5 cannot hold six values, a
  // marker at 10 falls inside the set-points, 65500 plus 96 input registers passes 65535, a zero
  // scale cannot be divided by, and a Modbus read asks for at most 125 registers.
  const Case cases[] = {
      {[](RegisterMap& m) { m.holdingStride = 5; }, "holding stride"},
      {[](RegisterMap& m) { m.markerAddress = 10; }, "change marker lies among"},
      {[](RegisterMap& m) { m.inputBase = 65500; }, "input registers beyond"},
      {[](RegisterMap& m) { m.setPointScale[3] = 0; }, "scale"},
      {[](RegisterMap& m) { m.maxBlock = 126; }, "maxBlock"},
  };
  for (const Case& c : cases) {
    RegisterMap m;
    c.change(m);
    EXPECT_NE(m.problem().find(c.expected), std::string::npos) << m.problem();
  }
  RegisterMap coil;
  coil.markerKind = MarkerKind::Coil;
  coil.markerAddress = 0;  // coils are a table of their own
  EXPECT_EQ(coil.problem(), "");
}

struct PlanCase {
  const char* name;
  std::vector<Range> values;
  // maxCount is the most registers one request may cover; maxGap is how many unwanted registers
  // may be read along to join two ranges.
  int maxCount, maxGap;
  std::vector<Range> blocks;
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }
class Plan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Plan, FewestRequests) {
  const PlanCase& c = GetParam();
  EXPECT_EQ(planBlocks(c.values, c.maxCount, c.maxGap), c.blocks);
}

// {0, 2} ends before 2 and {3, 1} starts at 3, a gap of 1: split at maxGap 0, joined into {0, 4}
// at 1. Ranges are never cut: 60 + 60 + 10 passes 125, so the third starts a new block, and two
// float pairs under a limit of 3 need two requests.
INSTANTIATE_TEST_SUITE_P(
    Table, Plan,
    ::testing::Values(
        PlanCase{"contiguous_one_request", {{0, 1}, {1, 1}, {2, 2}}, 125, 0, {{0, 4}}},
        PlanCase{"any_order", {{2, 2}, {0, 1}, {1, 1}}, 125, 0, {{0, 4}}},
        PlanCase{"gap_splits", {{0, 2}, {3, 1}}, 125, 0, {{0, 2}, {3, 1}}},
        PlanCase{"gap_bridged", {{0, 2}, {3, 1}}, 125, 1, {{0, 4}}},
        PlanCase{"limit_splits", {{0, 60}, {60, 60}, {120, 10}}, 125, 0, {{0, 120}, {120, 10}}},
        PlanCase{"float_pair_not_split", {{122, 2}, {124, 2}}, 3, 0, {{122, 2}, {124, 2}}},
        PlanCase{"empty", {}, 125, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RegisterMapTest, DefaultMapPollsInThreeRequests) {
  RegisterMap m;
  auto input = planBlocks(inputRanges(m), m.maxBlock, m.maxGap);
  auto holding = planBlocks(holdingRanges(m), m.maxBlock, m.maxGap);
  EXPECT_EQ(input, (std::vector<Range>{{0, 96}}));
  // 24 zones of 6 registers make 144, one full request of 125 and a rest of 19.
  EXPECT_EQ(holding, (std::vector<Range>{{0, 125}, {125, 19}}));
  RegisterMap f = RegisterMap::float32Defaults();
  auto fh = planBlocks(holdingRanges(f), f.maxBlock, f.maxGap);  // 288 registers, pairs kept whole
  ASSERT_EQ(fh.size(), 3u);
  // 125 is odd, so a full block would cut a float in half; an even count shows that blocks stop at
  // a pair's end.
  for (const Range& r : fh) EXPECT_EQ(r.count % 2, 0);
}

struct LiveCase {
  const char* name;
  std::vector<uint16_t> regs;  // zone 1, default int16 map: fault, state, actual, output
  std::string problem;
  double actual;
};

void PrintTo(const LiveCase& c, std::ostream* os) { *os << c.name; }
class Live : public ::testing::TestWithParam<LiveCase> {};

TEST_P(Live, JudgedPerZone) {
  const LiveCase& c = GetParam();
  RegisterMap m;
  RegisterImage img;
  img.put(0, c.regs.data(), static_cast<int>(c.regs.size()));
  LiveValues l = decodeLive(m, img, 1);
  EXPECT_EQ(l.problem.text(), c.problem);
  // The actual value is compared only for rows without a problem; in the others the table's 0 is a
  // filler.
  if (c.problem.empty()) {
    EXPECT_DOUBLE_EQ(l.actual, c.actual);
  }
}

// Registers are read as signed, so 65535 becomes state -1. Fault 3 is the highest allowed and 4 is
// refused. The short row lacks the output register, and that makes the whole zone bad even though
// its other values are fine.
INSTANTIATE_TEST_SUITE_P(
    Table, Live,
    ::testing::Values(LiveCase{"good", {0, 1, 2013, 37}, "", 201.3},
                      LiveCase{"fault_in_range", {3, 2, 0, 0}, "", 0},
                      LiveCase{"state_out_of_range", {0, 7, 2013, 37}, "state 7 out of range", 0},
                      LiveCase{"negative_state", {0, 65535, 2013, 37}, "state -1 out of range", 0},
                      LiveCase{"fault_out_of_range", {4, 2, 2013, 37}, "fault number 4 out of range", 0},
                      LiveCase{"short_response", {0, 1, 2013}, "short response", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RegisterMapTest, FloatNaNIsBadData) {
  RegisterMap m = RegisterMap::float32Defaults();
  RegisterImage img;
  std::vector<uint16_t> regs{0, 1, 0x7FC0, 0x0000, 0x4220, 0x0000};  // actual NaN, output 40
  // 0x7FC0 0x0000 is a Float32 NaN, and 0x4220 0x0000 is 40.
  img.put(0, regs.data(), 6);
  EXPECT_EQ(decodeLive(m, img, 1).problem.text(), "actual value is not a number");
  regs[2] = 0x4348, regs[3] = 0x8000;
  img.put(0, regs.data(), 6);
  LiveValues l = decodeLive(m, img, 1);
  EXPECT_EQ(l.problem.text(), "");
  EXPECT_DOUBLE_EQ(l.actual, 200.5);
  EXPECT_DOUBLE_EQ(l.output, 40);
}

TEST(RegisterMapTest, SetPointsRoundTripThroughTheHoldingRegisters) {
  RegisterMap m;
  SetPointValues v{212.5, 10, 12.5, 8, 60, 2};
  EncodedSetPoints e = encodeSetPoints(m, v);
  ASSERT_EQ(e.problem.text(), "");
  EXPECT_EQ(e.regs, (std::vector<uint16_t>{2125, 100, 125, 80, 60, 2}));
  RegisterImage img;
  // Fills only zone 3's registers, 12 to 17, as if just these had been read.
  img.put(m.setPointAddress(3, 0), e.regs.data(), 6);
  auto back = decodeSetPoints(m, img, 3);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->values, v);
  // Zone 2's registers were never put in the image, so decoding gives nothing instead of zeros
  // that could pass for real set-points.
  EXPECT_FALSE(decodeSetPoints(m, img, 2));
  // 5000 in tenths is 50000, beyond the signed limit of 32767.
  EXPECT_EQ(encodeSetPoints(m, {5000, 0, 0, 0, 0, 0}).problem.text(), "set-point does not fit its register");
}

}  // namespace
}  // namespace tavrel::io
