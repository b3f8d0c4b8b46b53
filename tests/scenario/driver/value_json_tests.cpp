// Script and dump values: the runtime type a script value becomes, and how values print.
#include <gtest/gtest.h>

#include "host/core/ValueJson.h"

namespace tavrel::host {
namespace {

using nlohmann::json;

// Takes values through both directions between JSON and the runtime's Variant. fromJson must
// choose the runtime type from the literal and throw std::invalid_argument for objects and nested
// arrays; toJson must print a Variant so that a script reads the same value back. Most cases start
// as JSON text put through json::parse, because the spelling of a number counts as well as its
// value.
TEST(ScriptValue, TakesTheRuntimeTypeOfItsLiteral) {
  struct Case {
    const char* text;
    VarType type;
  };
  // Whole numbers go from Integer to Long at 32768 and from Long to Double at 2147483648; the
  // negative bounds lie one further out. 200.0 is Double although it is whole, since the parser
  // keeps it as a float. 18446744073709551615 would become -1 if it were read as a signed 64-bit
  // number.
  for (auto [text, type] : {Case{"0", VarType::Integer}, {"-32768", VarType::Integer}, {"32767", VarType::Integer},
                            {"32768", VarType::Long}, {"-32769", VarType::Long}, {"2147483647", VarType::Long},
                            {"2147483648", VarType::Double}, {"-2147483649", VarType::Double},
                            {"18446744073709551615", VarType::Double}, {"200.0", VarType::Double},
                            {"2.5", VarType::Double}, {"true", VarType::Boolean}, {"\"200\"", VarType::String},
                            {"null", VarType::Null}, {"[1, 2]", VarType::Array}}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(fromJson(json::parse(text)).type(), type);
  }
}

TEST(ScriptValue, ArrayKeepsEachElementsType) {
  Variant v = fromJson(json::parse(R"([200, 70000, 5.5, false, "x", null])"));
  ASSERT_EQ(v.count(), 6);
  EXPECT_EQ(v.at(0), Variant(int16_t{200}));
  EXPECT_EQ(v.at(1), Variant::ofLong(70000));
  EXPECT_EQ(v.at(2), Variant(5.5));
  EXPECT_EQ(v.at(3), Variant(false));
  EXPECT_EQ(v.at(4), Variant("x"));
  EXPECT_TRUE(v.at(5).isNull());
}

TEST(ScriptValue, RefusesObjectsAndNestedArrays) {
  EXPECT_THROW(fromJson(json::parse(R"({"a": 1})")), std::invalid_argument);
  EXPECT_THROW(fromJson(json::parse("[[1]]")), std::invalid_argument);
  EXPECT_THROW(fromJson(json::parse(R"([{"a": 1}])")), std::invalid_argument);
}

TEST(DumpValue, PrintsSinglesByTheirShortestText) {
  // 0.1f widened to double prints as 0.10000000149011612, so the digits have to be found for the
  // float itself.
  EXPECT_EQ(toJson(Variant(0.1f)).dump(), "0.1");
  EXPECT_EQ(toJson(Variant(1370.0f)).dump(), "1370.0");
  EXPECT_EQ(toJson(Variant(-12.345f)).dump(), "-12.345");
}

TEST(DumpValue, RoundTripsThroughAScript) {
  for (const char* text : {"-32768", "32768", "2.5", "true", "\"Zone 1\"", "null", R"([180,-10,10.5,"a",null,false])"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(toJson(fromJson(json::parse(text))), json::parse(text));
  }
  EXPECT_TRUE(toJson(Variant()).is_null());  // Empty prints as null too
}

}  // namespace
}  // namespace tavrel::host
