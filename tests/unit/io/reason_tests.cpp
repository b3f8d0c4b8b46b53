// Reasons in English from their codes, and a link's figures over the last minute.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host/io/LinkStats.h"
#include "host/io/Reason.h"

namespace tavrel::io {
namespace {

// Checks two things a link reports: failure reasons as text and JSON, and its rolling statistics.
// Reasons are built with reason() or because(), which wraps one reason in another. The tests then
// read them back through text(), which fills an English template by code, and reasonJson(), which
// keeps the code and parameters as fields. The statistics tests feed LinkStats counts and round
// trips, then compare what figures() returns.
TEST(ReasonTest, EnglishFromTheCodeAndItsParameters) {
  struct Case {
    Reason why;
    const char* english;
  };
  // The first row names Case so that the list's type can be deduced; the others can then be bare
  // braces. The tls row shows an empty detail treated like a missing one, an unknown code comes
  // out as itself, and a default Reason gives empty text.
  for (const Case& c : {
           Case{reason("refused", {{"where", "10.0.0.20:502"}}),
                "connection refused by 10.0.0.20:502 (nothing listens on that port)"},
           // A bracketed part goes with its missing parameter, and only it.
           {reason("name-unresolved", {{"host", "plc.plant"}}), "the name plc.plant does not resolve"},
           {reason("name-unresolved", {{"host", "plc.plant"}, {"detail", "Name or service not known"}}),
            "the name plc.plant does not resolve (Name or service not known)"},
           {reason("exception", {{"exception", "02"}, {"name", "Illegal data address"}}),
            "exception response 02: Illegal data address"},
           {reason("tls", {{"where", "b:8883"}, {"detail", ""}}), "TLS with the broker b:8883 failed"},
           {reason("lost"), "connection lost"},
           // What a failure came from is said inside it.
           {because("write-failed", reason("timeout", {{"ms", "250"}})), "write failed: no answer within the timeout (250 ms)"},
           {because("zone-data", reason("state-range", {{"value", "7"}}), {{"zone", "3"}}), "zone 3: state 7 out of range"},
           {reason("a-code-of-later"), "a-code-of-later"},
           {Reason{}, ""},
       }) {
    SCOPED_TRACE(c.why.code);
    EXPECT_EQ(c.why.text(), c.english);
  }
}

TEST(ReasonTest, EveryTemplateFillsWithItsParametersAndTheJsonCarriesThem) {
  for (const auto& [code, tmpl] : reasonTemplates()) {
    SCOPED_TRACE(code);
    std::string t = tmpl;
    Reason r = reason(code);
    // Collects the names between braces: with '{' at 22 and '}' at 28, the name starts at 23 and
    // is 28 - 22 - 1 = 5 characters long.
    for (size_t at = t.find('{'); at != std::string::npos; at = t.find('{', at + 1))
      r.args.emplace_back(t.substr(at + 1, t.find('}', at) - at - 1), "X");
    std::string text = r.text();
    EXPECT_EQ(text.find_first_of("{}[]"), std::string::npos) << text;
    nlohmann::json j = reasonJson(r);
    EXPECT_EQ(j["code"], code);
    // Parameters sit beside "code" in the same object, so a template parameter called code could
    // not pass: one key would need two values.
    for (const auto& [k, v] : r.args) EXPECT_EQ(j[k], v);
  }
}

TEST(ReasonTest, ACauseGoesToTheStationsAsAReasonOfItsOwn) {
  nlohmann::json j = reasonJson(because("write-failed", because("marker-not-written", reason("lost"))));
  EXPECT_EQ(j, nlohmann::json::parse(R"({"code": "write-failed", "cause": {"code": "marker-not-written", "cause": {"code": "lost"}}})"));
}

TEST(LinkStatsTest, CountsTheLastMinuteOnly) {
  LinkStats s;
  // A made-up instant handed to the add and figures calls, so nothing here waits on the real
  // clock.
  auto t0 = LinkStats::Clock::time_point{} + std::chrono::hours(100);
  using std::chrono::seconds;
  for (int i = 0; i < 5; ++i) s.add(LinkStats::Messages, t0);
  s.add(LinkStats::Commands, t0 + seconds(30));
  s.add(LinkStats::Confirmed, t0 + seconds(30));
  s.add(LinkStats::Messages, t0 + seconds(59));
  struct Case {
    int at, messages, commands;
  };
  // An entry counts while it is under 60 seconds old: the five messages at 0 are gone at 60, the
  // command at 30 lasts through 89, and the message at 59 is gone at 119.
  for (Case c : {Case{59, 6, 1}, {60, 1, 1}, {89, 1, 1}, {90, 1, 0}, {119, 0, 0}}) {
    SCOPED_TRACE(c.at);
    LinkDiagnostics d = s.figures(true, t0 + seconds(c.at));
    EXPECT_EQ(d.messagesPerMinute, c.messages);
    EXPECT_EQ(d.commandsPerMinute, c.commands);
    EXPECT_EQ(d.confirmedPerMinute, c.commands);
  }
  // A bucket used again a minute later starts from nothing.
  s.add(LinkStats::Messages, t0 + seconds(60));
  // The messages at 59 and 60 make 2; keeping the old five would give 7. The earlier query for 119
  // must not have discarded anything either.
  EXPECT_EQ(s.figures(true, t0 + seconds(60)).messagesPerMinute, 2);
}

TEST(LinkStatsTest, RoundTripPercentilesOfTheLastOnes) {
  LinkStats s;
  EXPECT_EQ(s.figures(false).roundTrips, 0);
  for (int i = 1; i <= 100; ++i) s.roundTrip(i);
  LinkDiagnostics d = s.figures(false);
  EXPECT_EQ(d.roundTrips, 100);
  // With 1 to 100 in sorted order, 51 is the element at zero-based index 50, and the 99th
  // percentile is the one at index 99.
  EXPECT_EQ(d.roundTripP50Ms, 51);
  EXPECT_EQ(d.roundTripP99Ms, 100);
  // The oldest give way: 512 of 1000 are kept, the last ones.
  for (int i = 0; i < 1000; ++i) s.roundTrip(1000);
  EXPECT_EQ(s.figures(false).roundTripP50Ms, 1000);
}

}  // namespace
}  // namespace tavrel::io
