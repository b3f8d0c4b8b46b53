// The controller's MQTT messages: what counts as live values, set-points and bad data.
#include <gtest/gtest.h>

#include <cmath>

#include "host/io/MqttLink.h"

namespace tavrel::io {
namespace {

// Checks the functions that turn the controller's MQTT topics and payloads into values and back,
// without a broker or a link. Most tests walk a table of inputs with expected results and print
// the input when a row fails. Together they fix which live messages are good, which set-point
// messages are complete, how near an echo must come to count as the same value, which topics
// belong to a zone, and how a layout renames fields.
TEST(MqttMessagesTest, LiveValuesAndTheirProblems) {
  struct Case {
    const char* payload;
    const char* problem;  // "" = good
  };
  // A machine fault is not a bad message: fault 3 with state 2 parses as good. A field of the
  // wrong kind counts as lacking, such as fault 0.5 or state "on", while a null actual value has a
  // message of its own.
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
    // Fresh for each row, so that a problem text from the row before cannot remain.
    LiveValues l;
    bool ok = parseLiveMessage(c.payload, 3, l);
    EXPECT_EQ(l.problem.text(), c.problem) << c.payload;
    // The return value and the problem text must agree: true goes with an empty problem and false
    // with a filled one.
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
  // All six fields are there, but a number in quotes is not taken as a number.
  EXPECT_FALSE(parseSetPointMessage(R"({"setPoint":"200","lowerTolerance":10,"upperTolerance":10,"p":8,"i":60,"d":0})", back));
  EXPECT_FALSE(parseSetPointMessage("not json", back));
}

TEST(MqttMessagesTest, AnEchoConfirmsWithinTheValuesResolution) {
  struct Case {
    double written, shown;
    bool same;
  };
  // The tolerance follows the decimals of the written value. 200.1 allows 0.05, so 200.14 passes
  // and 200.15 does not; 12.345 allows 0.0005, so 12.3454 passes and 12.346 does not. Near
  // 1234567.8 float32 values lie 0.125 apart, and the nearest is 1234567.75. NaN matches nothing.
  const Case cases[] = {
      {200.1, 200.10000610351562, true},  // float32's 200.1
      {200.1, 200.1, true},
      {200.1, 200.14, true},   // half a unit of the last decimal
      {200.1, 200.15, false},
      {200.1, 200.2, false},
      {200, 200.04, true},     // at least the panel's tenth
      {200, 200.06, false},
      {12.345, 12.3454, true},
      {12.345, 12.346, false},
      {0, 0, true},
      {0, 0.1, false},
      {-5.5, -5.5000001, true},
      {1234567.8, 1234567.75, true},  // float32 is coarser than the decimals here
      {200, std::nan(""), false},
  };
  for (const Case& c : cases) EXPECT_EQ(sameSetPoint(c.written, c.shown), c.same) << c.written << " ~ " << c.shown;
}

TEST(MqttMessagesTest, ZoneTopicsAreReadAsTheTemplateWritesThem) {
  struct Case {
    const char* tmpl;
    const char* topic;
    // 0 means that the topic belongs to no zone.
    int zone;
  };
  // A topic counts only in the exact form the template would produce. {zone} takes 1 to 24 without
  // a leading zero or sign, {zone2} takes two digits, so 01 is refused by the first and required
  // by the second.
  const Case cases[] = {
      {"{prefix}/zone/{zone}/live", "plant/EX1/zone/1/live", 1},
      {"{prefix}/zone/{zone}/live", "plant/EX1/zone/24/live", 24},
      {"{prefix}/zone/{zone}/live", "plant/EX1/zone/01/live", 0},  // not zone 1
      {"{prefix}/zone/{zone}/live", "plant/EX1/zone/25/live", 0},
      {"{prefix}/zone/{zone}/live", "plant/EX1/zone/0/live", 0},
      {"{prefix}/zone/{zone}/live", "plant/EX1/zone/1/live/x", 0},
      {"{prefix}/zone/{zone}/live", "plant/EX1/zone/1", 0},
      {"{prefix}/zone/{zone}/live", "plant/EX2/zone/1/live", 0},
      {"{prefix}/zone/{zone}/live", "plant/EX1/zone/+1/live", 0},
      {"{prefix}/pv/{zone2}", "plant/EX1/pv/01", 1},
      {"{prefix}/pv/{zone2}", "plant/EX1/pv/1", 0},
      {"{prefix}/pv/{zone2}", "plant/EX1/pv/12", 12},
  };
  for (const Case& c : cases) EXPECT_EQ(zoneOfTopic(c.tmpl, "plant/EX1", c.topic), c.zone) << c.tmpl << " " << c.topic;
  EXPECT_EQ(zoneTopic("{prefix}/pv/{zone2}", "plant/EX1", 3), "plant/EX1/pv/03");
  // The + stands for any one topic level, so the broker also delivers topics such as zone/01/live,
  // which zoneOfTopic then has to turn away.
  EXPECT_EQ(zoneFilter("{prefix}/zone/{zone}/live", "plant/EX1"), "plant/EX1/zone/+/live");
}

TEST(MqttMessagesTest, FieldNamesOfAnotherLayoutAndTheCommandsIdAndDeadline) {
  MqttLayout l;
  // Only these three fields are renamed; fault, state and output keep their usual names, as the
  // next message shows.
  l.fields = {{"actual", "pv"}, {"setPoint", "sp"}, {"id", "seq"}};
  LiveValues v;
  EXPECT_TRUE(parseLiveMessage(R"({"fault":0,"state":1,"pv":201.5,"output":3})", 3, v, l));
  EXPECT_EQ(v.actual, 201.5);
  // Once renamed, the usual name no longer counts, so this message lacks its actual value.
  EXPECT_FALSE(parseLiveMessage(R"({"fault":0,"state":1,"actual":201.5,"output":3})", 3, v, l));
  // The deadline needs more than 32 bits and has to come back exactly. The id and the deadline
  // travel beside the set-points and do not keep parseSetPointMessage from reading them.
  std::string cmd = commandMessage({210, 10, 10, 8, 60, 0}, 77, 1766714400000, l);
  SetPointValues back{};
  ASSERT_TRUE(parseSetPointMessage(cmd, back, l));
  EXPECT_EQ(back[0], 210);
  EXPECT_EQ(messageId(cmd, l), 77u);
  EXPECT_EQ(messageDeadline(cmd, l), 1766714400000);
  // The text itself is searched, since a round trip alone would also pass if writing and reading
  // agreed on a wrong name.
  EXPECT_NE(cmd.find("\"sp\":210"), std::string::npos);
}

}  // namespace
}  // namespace tavrel::io
