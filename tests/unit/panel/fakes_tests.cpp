// The recording fakes themselves: fault injection must hit exactly the calls it names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/FakeVariables.h"

namespace tavrel::fakes {
namespace {

using ::testing::ElementsAre;

// Arms the fake variable store with failures by call number or by name and checks which calls
// throw and what the log keeps. This helper turns a read into a yes or no; an exception other than
// RuntimeError passes through and fails the test.
bool fails(FakeVariables& v, const std::string& name) {
  try {
    v.read(name);
    return false;
  } catch (const RuntimeError&) {
    return true;
  }
}

TEST(FakeVariables, FailsTheNthCallOnceOrFromThereOn) {
  FakeVariables v;
  v.set("a", Variant(static_cast<int16_t>(1)));
  // This read precedes the arming and must not count: if it did, the first read of the loop would
  // already be the second call.
  v.read("a");
  v.failCall(2);
  std::vector<bool> once;
  for (int i = 0; i < 4; ++i) once.push_back(fails(v, "a"));
  EXPECT_THAT(once, ElementsAre(false, true, false, false));

  // Arming again restarts the count, so the first read passes once more.
  v.failCall(2, Times::Always);
  std::vector<bool> always;
  for (int i = 0; i < 4; ++i) always.push_back(fails(v, "a"));
  EXPECT_THAT(always, ElementsAre(false, true, true, true));
}

TEST(FakeVariables, FailsByNameAndRecordsEveryCallInOrder) {
  FakeVariables v;
  v.set("a", Variant(static_cast<int16_t>(1)));
  v.set("b", Variant(static_cast<int16_t>(2)));
  v.failRead("b", Times::Once);
  EXPECT_TRUE(fails(v, "b"));
  EXPECT_FALSE(fails(v, "b"));
  EXPECT_TRUE(fails(v, "missing"));
  v.failWrite("a");
  EXPECT_THROW(v.write("a", Variant(static_cast<int16_t>(5))), RuntimeError);
  EXPECT_FALSE(fails(v, "a"));
  v.write("c", Variant("x"));
  std::vector<std::string> log;
  for (const auto& c : v.calls()) log.push_back((c.kind == VarCall::Read ? "r " : "w ") + c.name + (c.failed ? "!" : ""));
  EXPECT_THAT(log, ElementsAre("r b!", "r b", "r missing!", "w a!", "r a", "w c"));
  // A failed write is logged but stores nothing, so the old 1 remains.
  EXPECT_EQ(v.value("a"), Variant(static_cast<int16_t>(1)));
  EXPECT_EQ(v.value("c"), Variant("x"));
}

}  // namespace
}  // namespace tavrel::fakes
