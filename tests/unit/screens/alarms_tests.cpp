// The alarm model: the state table, each source, acknowledging and a restart.
#include <gtest/gtest.h>

#include "TempDir.h"
#include "host/screens/Alarms.h"

using namespace tavrel::screens;
using tavrel::history::HistoryStore;

// Follows alarms from being raised to being closed, over a real history store in a temporary
// folder. The state table is checked by itself first; the other tests feed zone readings and host
// faults into the model with a clock they move by hand, and compare the open alarms as
// "source:state" text. Closed alarms leave open(), so the tests ask the store for those.
// Acknowledging and the passing of a fault are independent: an alarm closes only once both have
// happened.
TEST(AlarmStates, TransitionTable) {
  using S = AlarmState;
  using E = AlarmEvent;
  struct Case {
    S from;
    E event;
    S to;
  };
  // Four states by three events, so twelve rows. Clear is where the acknowledgement counts: an
  // acknowledged alarm goes straight to Normal, an unacknowledged one waits in UnackReturned.
  const Case cases[] = {
      {S::Normal, E::Activate, S::UnackActive},
      {S::Normal, E::Clear, S::Normal},
      {S::Normal, E::Acknowledge, S::Normal},
      {S::UnackActive, E::Activate, S::UnackActive},
      {S::UnackActive, E::Clear, S::UnackReturned},
      {S::UnackActive, E::Acknowledge, S::AckActive},
      {S::AckActive, E::Activate, S::AckActive},
      {S::AckActive, E::Clear, S::Normal},
      {S::AckActive, E::Acknowledge, S::AckActive},
      {S::UnackReturned, E::Activate, S::UnackActive},
      {S::UnackReturned, E::Clear, S::UnackReturned},
      {S::UnackReturned, E::Acknowledge, S::Normal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(stateName(c.from)) + " + event " + std::to_string(static_cast<int>(c.event)));
    EXPECT_EQ(nextState(c.from, c.event), c.to);
  }
  // Alarm records carry their state as text, so each name must lead back to the same state when
  // they are read in again.
  for (S s : {S::Normal, S::UnackActive, S::AckActive, S::UnackReturned}) EXPECT_EQ(stateByName(stateName(s)), s);
  EXPECT_FALSE(stateByName("bogus"));
}

namespace {

// A store in a temporary folder and a model over it; one zone EX1/1 to drive.
struct AlarmFixture : ::testing::Test {
  // The order of these members matters: they are destroyed from the last to the first, so the
  // model goes before the store it works on, and the folder goes after the database in it.
  TempDir dir;
  std::unique_ptr<HistoryStore> store = std::make_unique<HistoryStore>(dir.file("history.db"));
  // 10'000 ms is how long a zone must stay outside its band before a deviation is raised.
  std::unique_ptr<AlarmModel> model = std::make_unique<AlarmModel>(*store, AlarmSettings{10'000});
  int64_t now = 1'000'000;

  // With the default set-point of 200 and tolerances of 10 the band runs from 190 to 210.
  ZoneReading zone(int state, double actual, int fault = 0, double setPoint = 200) {
    ZoneReading z;
    z.machine = "EX1";
    z.zone = 1;
    z.state = state;
    z.fault = fault;
    z.actual = actual;
    z.setPoint = setPoint;
    z.lowerTolerance = 10;
    z.upperTolerance = 10;
    return z;
  }
  void tick(const ZoneReading& z, int64_t ms = 1000) {
    // Time moves before the reading is evaluated, so `ms` is the gap since the previous reading.
    now += ms;
    model->evaluate({z}, now);
  }
  std::string states() {
    std::string out;
    for (const auto& a : model->open()) out += (out.empty() ? "" : ",") + a.source + ":" + a.state;
    return out;
  }
  void restart() {
    // The model goes first because it refers to the store that the next line replaces.
    model.reset();
    store = std::make_unique<HistoryStore>(dir.file("history.db"));
    model = std::make_unique<AlarmModel>(*store, AlarmSettings{10'000});
  }
};

}  // namespace

// One zone through a fault's life, with acknowledgements at different points; each row is
// one step and the open alarms after it.
TEST_F(AlarmFixture, ZoneFaultLifecycle) {
  struct Step {
    const char* what;
    int state, fault;  // -1: acknowledge all instead of a reading
    const char* open;
  };
  const Step steps[] = {
      {"zone in band", 1, 0, ""},
      {"heater fails", 2, 2, "fault:unack-active"},
      {"still failed", 2, 2, "fault:unack-active"},
      {"acknowledged while active", -1, 0, "fault:ack-active"},
      {"fault clears: back to normal", 1, 0, ""},
      {"fails again: a new alarm", 2, 2, "fault:unack-active"},
      {"clears before anyone looked", 1, 0, "fault:unack-returned"},
      {"comes back unacknowledged", 2, 2, "fault:unack-active"},
      {"clears again", 1, 0, "fault:unack-returned"},
      {"acknowledged after return: closed", -1, 0, ""},
      {"sensor break is its own source", 2, 1, "sensor:unack-active"},
      {"a different fault number is another alarm; the break returned", 2, 3,
       "fault:unack-active,sensor:unack-returned"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // An empty filter matches every open alarm. This step leaves the clock where it is.
    if (s.state < 0) model->acknowledge({}, "anna", now);
    else tick(zone(s.state, 200, s.fault));
    EXPECT_EQ(states(), s.open);
  }
  auto all = store->alarms();
  // Coming back from unack-returned continues the same alarm, while a fault after closing starts a
  // new one. Fault 2 therefore gives two records over its three appearances, and fault 3 and the
  // sensor break one each.
  ASSERT_EQ(all.size(), 4u) << "three heater-failure alarms and one sensor break";
  // The list runs from newest to oldest, so back() is the first heater failure.
  EXPECT_EQ(all.back().state, "normal");
  EXPECT_EQ(all.back().acknowledgedBy, "anna");
  ASSERT_TRUE(all.back().returned.has_value());
  EXPECT_GT(*all.back().returned, *all.back().acknowledged) << "acknowledged while active, returned later";
  EXPECT_EQ(all.back().text, "@Tavrel.21") << "the panel's fault text of fault 2";
}

TEST_F(AlarmFixture, DeviationWaitsForTheBandAndTheDelay) {
  // Heating up from cold: far below the band for minutes, and no alarm.
  for (int i = 0; i < 300; ++i) tick(zone(1, 20 + i * 0.5));
  // The readings rose from 20 to 169.5 over 300 s, thirty times the delay, but had not yet reached
  // 190.
  EXPECT_EQ(states(), "") << "suppressed while heating up";
  tick(zone(1, 195));  // first time in the band
  tick(zone(1, 215), 1000);
  tick(zone(1, 215), 9000);
  EXPECT_EQ(states(), "") << "9 s outside: within the delay";
  // This reading is 10 s after the first one at 215, and reaching the delay exactly is enough to
  // raise the alarm.
  tick(zone(1, 216), 1000);
  EXPECT_EQ(states(), "deviation:unack-active");
  EXPECT_EQ(model->open().front().number, 2) << "above the band";
  tick(zone(1, 205));
  EXPECT_EQ(states(), "deviation:unack-returned");
  model->acknowledge({}, "anna", now);
  // A short excursion that comes back within the delay raises nothing.
  tick(zone(1, 170), 1000);
  tick(zone(1, 200), 5000);
  tick(zone(1, 170), 5000);
  tick(zone(1, 170), 5000);
  // The last reading is 15 s after the first at 170 but only 5 s after the latest excursion began,
  // because the 200 in between restarted the clock.
  EXPECT_EQ(states(), "") << "the clock starts anew after each return into the band";
  // A new set-point: heating up again, suppressed until the new band is reached.
  for (int i = 0; i < 60; ++i) tick(zone(1, 200, 0, 250));
  // The band is now 240 to 260, and 200 lies outside it for a minute; without the suppression an
  // alarm would have come after 10 s.
  EXPECT_EQ(states(), "");
  // A zone switched off and on again heats up anew too.
  tick(zone(1, 250, 0, 250));
  // One reading in state 0 is enough to forget that the band had been reached, so the minute at
  // 100 counts as heating up.
  tick(zone(0, 240, 0, 250));
  for (int i = 0; i < 60; ++i) tick(zone(1, 100, 0, 250));
  EXPECT_EQ(states(), "");
}

TEST_F(AlarmFixture, AcknowledgeOneZoneOrOneAlarm) {
  ZoneReading a = zone(2, 0, 2), b = zone(2, 0, 3);
  b.zone = 2;
  ZoneReading c = zone(2, 0, 2);
  c.machine = "HR2";
  now += 1000;
  model->evaluate({a, b, c}, now);
  model->setHostFault("audit", true, now);
  ASSERT_EQ(model->open().size(), 4u);
  // Empties the list of changes left by raising the four alarms, so that the count further down
  // covers acknowledgements only.
  model->takeChanges();

  // The filter holds alarm id, machine and zone; a field left empty does not restrict the choice.
  auto done = model->acknowledge({std::nullopt, std::string("EX1"), 2}, "bert", now);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].zone, 2);
  EXPECT_EQ(done[0].machine, "EX1");
  EXPECT_TRUE(model->acknowledge({std::nullopt, std::string("EX1"), 2}, "bert", now).empty())
      << "nothing left to acknowledge there";

  int64_t hostId = 0;
  for (const auto& x : model->open())
    if (x.source == "host") hostId = x.id;
  done = model->acknowledge({hostId, std::nullopt, std::nullopt}, "bert", now);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].state, "ack-active");
  // One for EX1/2 and one for the host alarm; the attempt that found nothing adds no change.
  EXPECT_EQ(model->takeChanges().size(), 2u) << "each acknowledgement is a change to publish";

  done = model->acknowledge({}, "carla", now);
  EXPECT_EQ(done.size(), 2u) << "the rest: EX1/1 and HR2/1";
  for (const auto& x : model->open()) EXPECT_EQ(x.state, "ack-active");
}

TEST_F(AlarmFixture, HostFaultsAreLeftToTheHost) {
  model->setHostFault("audit", true, now);
  tick(zone(1, 200));  // a zone reading does not touch the host's alarms
  EXPECT_EQ(states(), "host:unack-active");
  model->setHostFault("audit", false, now + 5);
  EXPECT_EQ(states(), "host:unack-returned");
}

TEST_F(AlarmFixture, ARestartKeepsOpenAlarmsAndNoticesWhatReturned) {
  ZoneReading unreadable = zone(1, 200);
  // The reading itself shows no fault, so taken at face value it would close the acknowledged
  // alarm.
  unreadable.valid = false;
  tick(zone(2, 0, 2));
  tick(zone(2, 0, 2));
  model->acknowledge({}, "anna", now);
  restart();
  EXPECT_EQ(states(), "fault:ack-active");
  tick(unreadable);
  EXPECT_EQ(states(), "fault:ack-active") << "an unreadable zone keeps its alarms";
  tick(zone(2, 0, 2));
  EXPECT_EQ(store->alarms().size(), 1u) << "the same alarm, not a new one";
  // A valid reading without the fault: the alarm was acknowledged before the restart, so it closes
  // at once, and the store keeps its record as "normal".
  tick(zone(1, 200));
  EXPECT_EQ(states(), "");
  EXPECT_EQ(store->alarms().front().state, "normal");
}
