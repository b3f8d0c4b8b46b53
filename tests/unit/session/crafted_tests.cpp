// Crafted client messages against the message table with real panels behind it: every field
// of the wrong type is dropped with a reason, a failing handler costs only its message, and
// only accepted input keeps a login alive.
#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/unit/session/Stations.h"

using namespace tavrel;
using tavrel::testing::Stations;

namespace {

bool sawSnapshot(const std::vector<std::string>& sent) {
  for (const auto& m : sent)
    if (m.find("\"t\":\"snapshot\"") != std::string::npos) return true;
  return false;
}

}  // namespace

class Messages : public ::testing::Test {
 protected:
  Stations st{TAVREL_TEST_TREE, TAVREL_TEST_MODULE};
};

TEST_F(Messages, FieldsOfTheWrongTypeAreDroppedNotThrown) {
  host::Session& anon = st.station(1);
  host::Session& service = st.station(2, "service", 5);
  // The service station has its input mask open, so keypad input reaches its key check.
  st.input(service, R"({"t":"click","i":1})");

  const char* cases[] = {
      R"({"t":"keypad","k":null})", R"({"t":"keypad","k":5})", R"({"t":"keypad","k":["1"]})",
      R"({"t":"keypad","k":{}})", R"({"t":"keypad"})",
      R"({"t":"knob","i":1,"x":10,"e":null})", R"({"t":"knob","i":1,"x":10,"e":1})",
      R"({"t":"knob","i":1,"x":10,"e":["down"]})", R"({"t":"knob","i":1,"x":10})",
      R"({"t":"knob","i":"1","x":10,"e":"down"})", R"({"t":"knob","i":1,"x":"10","e":"down"})",
      R"({"t":"knob","i":1,"x":null,"e":"down"})",
      R"({"t":"lang","lang":null})", R"({"t":"lang","lang":1})", R"({"t":"lang","lang":["en"]})",
      R"({"t":"lang","lang":{}})", R"({"t":"lang"})",
      R"({"t":"click","i":"1"})", R"({"t":"click","i":null})", R"({"t":"click","i":1.5})", R"({"t":"click","i":[1]})",
      R"({"t":"zoneKey","i":{}})", R"({"t":"footer","k":"10"})", R"({"t":"footer","k":true})",
      R"({"t":"limits","min":"1","max":2,"level":1})", R"({"t":"limits","min":1,"max":[],"level":1})",
      R"({"t":"limits","min":1,"max":2,"level":"5"})", R"({"t":"limits","min":1,"max":2,"level":2.5})",
      R"({"t":"msgboxOk","id":-1})", R"({"t":"msgboxOk","id":"1"})", R"({"t":"msgboxOk","id":null})",
      R"({"t":"nothing"})", R"({"t":"keypad","k":"9","extra":{"deep":[[[[]]]]}})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    for (host::Session* s : {&anon, &service}) EXPECT_NO_THROW(st.input(*s, text));
  }
  // Both stations still work.
  st.forget();
  st.input(anon, R"({"t":"lang","lang":"en"})");
  st.input(service, R"({"t":"lang","lang":"de"})");
  EXPECT_TRUE(sawSnapshot(st.sentTo(1)));
  EXPECT_TRUE(sawSnapshot(st.sentTo(2)));
}

TEST_F(Messages, AFailingHandlerCostsOnlyItsMessage) {
  host::Session& s = st.station(1);
  host::MessageRule boom;
  boom.handle = [](host::MessageContext&) { throw std::runtime_error("a slip in a handler"); };
  st.sessions.messages().add("boom", std::move(boom));
  EXPECT_NO_THROW(st.input(s, R"({"t":"boom"})"));
  // And anything else thrown on the loop ends only that message too.
  st.loop.post([] { throw std::logic_error("a slip in a task"); });
  EXPECT_NO_THROW(st.settle());
  st.forget();
  st.input(s, R"({"t":"lang","lang":"en"})");
  EXPECT_TRUE(sawSnapshot(st.sentTo(1)));
}

TEST_F(Messages, OnlyAcceptedInputKeepsALoginAlive) {
  host::Session& s = st.station(1, "service", 5);
  auto old = host::Session::Clock::now() - std::chrono::hours(1);
  for (const char* text : {R"({"t":"nothing"})", R"({"t":"click","i":99})", R"({"t":"keypad","k":null})",
                           R"({"t":"footer","k":"x"})", R"({"t":"msgboxOk","id":7})", R"({"t":"ping"})",
                           // well-formed, but refused by their handlers
                           R"({"t":"lang","lang":"xx"})", R"({"t":"keypad","k":"1"})", R"({"t":"limitsCancel"})",
                           R"({"t":"awake"})"}) {
    SCOPED_TRACE(text);
    s.login->lastInput = old;
    st.input(s, text);
    EXPECT_EQ(s.login->lastInput, old);
  }
  // A set-point locked to an anonymous station is refused too.
  host::Session& anonymous = st.station(2);
  anonymous.login->lastInput = old;
  st.input(anonymous, R"({"t":"click","i":1})");
  EXPECT_EQ(anonymous.login->lastInput, old);

  st.input(s, R"({"t":"click","i":1})");
  EXPECT_GT(s.login->lastInput, old);
  // "Still here" counts while the idle countdown shows.
  s.login->lastInput = old;
  s.login->idleWarned = true;
  st.input(s, R"({"t":"awake"})");
  EXPECT_GT(s.login->lastInput, old);
}

// An error report reaches the station that caused it and the service stations, and below
// the service level without the installation's paths.
TEST_F(Messages, ErrorReportsGoToTheCauseAndServiceOnly) {
  host::Session& cause = st.station(1);
  st.station(2);  // another anonymous station
  st.station(3, "service", 5);
  st.forget();
  {
    host::SessionScope scope(st.sessions.current(), &cause);
    host::ReportRecord r;
    r.number = 53;
    r.description = "File '/srv/tavrel/tree/Tavrel/Tavrel.mdb' can not be loaded !";
    r.source = "/srv/tavrel/tree/Tavrel/Tavrel.ini";
    r.procedure = "IniLesen";
    st.services.onReport(r);
  }
  auto errorsTo = [&](uint64_t c) {
    std::vector<std::string> out;
    for (const auto& m : st.sentTo(c))
      if (m.find("\"t\":\"error\"") != std::string::npos) out.push_back(m);
    return out;
  };
  ASSERT_EQ(errorsTo(1).size(), 1u);
  EXPECT_EQ(errorsTo(1)[0].find("/srv/"), std::string::npos) << errorsTo(1)[0];
  EXPECT_NE(errorsTo(1)[0].find("File 'Tavrel.mdb' can not be loaded !"), std::string::npos);
  EXPECT_TRUE(errorsTo(2).empty());
  ASSERT_EQ(errorsTo(3).size(), 1u);
  EXPECT_NE(errorsTo(3)[0].find("/srv/tavrel/tree/Tavrel/Tavrel.mdb"), std::string::npos);
}

TEST(WithoutPaths, CutsAbsolutePathsToTheirLastPart) {
  using host::Publisher;
  EXPECT_EQ(Publisher::withoutPaths("File '/a/b/c.gif' can not be loaded !"), "File 'c.gif' can not be loaded !");
  EXPECT_EQ(Publisher::withoutPaths("C:\\Tavrel\\Standard\\x.gif missing"), "x.gif missing");
  EXPECT_EQ(Publisher::withoutPaths("Tavrel\\Tavrel.ini and 12/3"), "Tavrel\\Tavrel.ini and 12/3");
}
