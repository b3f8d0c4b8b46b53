// The controller's MQTT messages: what counts as live values, set-points and bad data.
#include <gtest/gtest.h>

#include "host/io/MqttLink.h"

namespace tavrel::io {
namespace {

TEST(MqttMessagesTest, LiveValuesAndTheirProblems) {
  struct Case {
    const char* payload;
    const char* problem;  // "" = good
  };
  const Case cases[] = {
      {R"({"fault":0,"state":1,"actual":201.3,"output":37})", ""},
      {R"({"fault":3,"state":2,"actual":0,"output":0})", ""},
      {R"({"fault":0,"state":3,"actual":201.3,"output":37})", "state 3 out of range"},
      {R"({"fault":9,"state":2,"actual":201.3,"output":37})", "fault number 9 out of range"},
      {R"({"fault":0,"state":1,"actual":null,"output":37})", "actual value is not a number"},
      {R"({"fault":0,"state":1,"actual":201.3})", "live message lacks fault, state, actual or output"},
      {R"({"fault":0.5,"state":1,"actual":201.3,"output":37})", "live message lacks fault, state, actual or output"},
      {R"({"fault":0,"state":"on","actual":201.3,"output":37})", "live message lacks fault, state, actual or output"},
      {R"(201.3)", "live message is no JSON object"},
      {R"({"fault":0,)", "live message is no JSON object"},
  };
  for (const Case& c : cases) {
    LiveValues l;
    bool ok = parseLiveMessage(c.payload, 3, l);
    EXPECT_EQ(l.problem, c.problem) << c.payload;
    EXPECT_EQ(ok, std::string(c.problem).empty()) << c.payload;
  }
  LiveValues l;
  ASSERT_TRUE(parseLiveMessage(R"({"fault":0,"state":1,"actual":201.3,"output":37})", 3, l));
  EXPECT_EQ(l.actual, 201.3);
  EXPECT_EQ(l.output, 37);
}

TEST(MqttMessagesTest, SetPointsRoundTripAndIncompleteOnesAreRefused) {
  SetPointValues v{212.5, 10, 12, 8, 60, 0};
  SetPointValues back{};
  ASSERT_TRUE(parseSetPointMessage(setPointMessage(v), back));
  EXPECT_EQ(back, v);
  EXPECT_FALSE(parseSetPointMessage(R"({"setPoint":200,"lowerTolerance":10})", back));
  EXPECT_FALSE(parseSetPointMessage(R"({"setPoint":"200","lowerTolerance":10,"upperTolerance":10,"p":8,"i":60,"d":0})", back));
  EXPECT_FALSE(parseSetPointMessage("not json", back));
}

}  // namespace
}  // namespace tavrel::io
