// The client message table's checks: what passes and why the rest is refused.
#include <gtest/gtest.h>

#include "host/session/MessageTable.h"

namespace tavrel::host {
namespace {

using json = nlohmann::json;

// Each row of the table below pairs a check with one message and the expected verdict. A single
// parameterized test runs every row against the same level 2 login, so the rows differ only in
// check and message. A separate test covers attaching checks to message types in a MessageTable.
struct CheckCase {
  const char* name;
  MessageCheck check;
  json msg;
  bool passes;
};

// GoogleTest finds this by argument-dependent lookup and prints a failing row by its name rather
// than as raw bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class Checks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(Checks, PassOrRefuseWithTheirReason) {
  Login login;
  login.user = "anna";
  // The two minLevel rows hinge on this value: 2 meets minLevel(2) and falls short of minLevel(3).
  login.level = 2;
  Session s;
  s.login = &login;
  // An empty result means the message passed; otherwise it holds the reason for the refusal.
  auto why = GetParam().check(s, GetParam().msg);
  EXPECT_EQ(!why.has_value(), GetParam().passes) << (why ? *why : "passed");
  if (why) {
    EXPECT_FALSE(why->empty());
  }
}

// The upper bound is inclusive: 36 passes and 37 is refused. "3" and 3.5 are refused for their
// type, since 3 itself lies within 1 to 36.
const CheckCase kCases[] = {
    {"IntegerInRange", checks::integer("i", 1, 36, "out of range"), {{"i", 36}}, true},
    {"IntegerAbove", checks::integer("i", 1, 36, "out of range"), {{"i", 37}}, false},
    {"IntegerAsText", checks::integer("i", 1, 36, "out of range"), {{"i", "3"}}, false},
    {"IntegerAsFraction", checks::integer("i", 1, 36, "out of range"), {{"i", 3.5}}, false},
    {"IntegerMissing", checks::integer("i", 1, 36, "out of range"), json::object(), false},
    {"NumberInRange", checks::number("x", -10, 10, "bad"), {{"x", -2.5}}, true},
    {"NumberBelow", checks::number("x", -10, 10, "bad"), {{"x", -10.5}}, false},
    {"NumberAsBool", checks::number("x", -10, 10, "bad"), {{"x", true}}, false},
    {"IdUnsigned", checks::unsignedId("id", "bad"), {{"id", 7u}}, true},
    {"IdNegative", checks::unsignedId("id", "bad"), {{"id", -7}}, false},
    {"OneOfKnown", checks::oneOf("e", {"down", "up"}, "bad"), {{"e", "up"}}, true},
    {"OneOfUnknown", checks::oneOf("e", {"down", "up"}, "bad"), {{"e", "sideways"}}, false},
    {"LevelReached", checks::minLevel(2), json::object(), true},
    {"LevelAbove", checks::minLevel(3), json::object(), false},
};

// GoogleTest requires these names to be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Table, Checks, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MessageTable, ChecksAreAddedToKnownTypesOnly) {
  MessageTable t;
  t.add("knob", {[](MessageContext&) {}, {}});
  EXPECT_TRUE(t.addCheck("knob", checks::minLevel(1)));
  EXPECT_FALSE(t.addCheck("alarmAck", checks::minLevel(1)));
  ASSERT_NE(t.find("knob"), nullptr);
  EXPECT_EQ(t.find("knob")->checks.size(), 1u);
  EXPECT_TRUE(t.find("knob")->heldBehindBox);
  // The refused addCheck must not have created an entry as a side effect.
  EXPECT_EQ(t.find("alarmAck"), nullptr);
}

}  // namespace
}  // namespace tavrel::host
