// The connected variable service, over a recording link: what the panel reads per
// connection state, what reaches the machine, and what counts as written.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <map>

#include "host/io/ProcessIo.h"
#include "platform/basic/Convert.h"
#include "platform/basic/RuntimeError.h"

namespace tavrel::io {
namespace {

// Tests ProcessIo between a process image and a link, with the machine played by hand. FakeLink
// keeps the callbacks it is started with and records the batches submitted to it; the tests call
// those callbacks to deliver readings and write outcomes. ProcessIo posts its work to a queue that
// a test drains itself, so everything runs on one thread in a fixed order and nothing reaches the
// image before the queue has run. What comes out is checked in the image, the batches, the problem
// texts and the write results.
struct FakeLink : Link {
  Events events;
  std::vector<WriteBatch> batches;
  void start(Events e) override { events = std::move(e); }
  void stop() override {}
  void submit(WriteBatch b) override { batches.push_back(std::move(b)); }
};

// Sets up one Modbus machine, EX1 with 24 zones, and one simulated machine, HR2, which the service
// leaves alone. The image and the queue are declared before io, so they outlive the service that
// uses them.
class ProcessIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MachineConnection c;
    c.designation = "EX1";
    c.kind = Kind::ModbusTcp;
    c.modbus.map.zones = 24;
    MachineConnection s;
    s.designation = "HR2";
    s.kind = Kind::Sim;
    // Declared with ones before the service exists, so a later 200 in zone 1 can only have come
    // from a reading.
    image.declare(zoneVariable("EX1", "_heiz_s_", 1), Variant(std::vector<Variant>(6, Variant(1.0))));
    io = std::make_unique<ProcessIo>(
        image, std::map<std::string, MachineConnection>{{"EX1", c}, {"HR2", s}},
        [this](std::function<void()> f) { queue.push_back(std::move(f)); },
        [this](const MachineConnection&) {
          // The service owns the link; the fixture keeps a plain pointer to it, which is valid
          // only as long as io lives.
          auto l = std::make_unique<FakeLink>();
          link = l.get();
          return l;
        });
    io->onProblem = [this](const std::string& bez, const Reason& why) { problems.push_back(bez + ": " + why.text()); };
    io->onWritten = [this](const WriteResult& w) { results.push_back(w); };
    // A recognizable number, which the write results have to carry back.
    io->origin = [] { return uint64_t{42}; };
    // Started last, when the callbacks above are in place.
    io->start();
  }
  void run() {
    while (!queue.empty()) {
      // Taken out of the queue before it is called, because the function may post more work; the
      // loop ends when none is left.
      auto f = std::move(queue.front());
      queue.pop_front();
      f();
    }
  }
  // A reading in which all 24 zones are live and alike: fault 0, state 1, the given actual value,
  // output 37 and no problem. Tests change single zones of it.
  Reading good(double actual = 201.3, SetPointValues sp = {200, 10, 10, 8, 60, 0}) {
    Reading r;
    r.connected = true;
    r.zones.resize(24);
    for (auto& z : r.zones) {
      z.quality = Quality::Live;
      z.live = {0, 1, actual, 37, {}};
      z.setPoints = sp;
    }
    return r;
  }
  // Plays one poll from start to end: the callback only queues the reading, and run brings it into
  // the image.
  void deliver(Reading r) {
    link->events.reading(std::move(r));
    run();
  }
  // The live array of a zone as the panel reads it: element 0 is the fault, 1 the state and 4 the
  // actual value.
  Variant live(int zone) { return image.read(zoneVariable("EX1", "_heiz_l_", zone)); }
  static Variant array(SetPointValues v) {
    std::vector<Variant> items;
    for (double x : v) items.emplace_back(x);
    return Variant(std::move(items));
  }

  ProcessImage image;
  std::deque<std::function<void()>> queue;
  // Owned by io, see SetUp.
  FakeLink* link = nullptr;
  std::unique_ptr<ProcessIo> io;
  std::vector<std::string> problems;
  std::vector<WriteResult> results;
};

TEST_F(ProcessIoTest, NothingShowsAsLiveBeforeTheFirstAnswerOrAfterALoss) {
  // No reading has been delivered yet, so start itself must have marked the zones.
  EXPECT_EQ(CInt(live(1).at(0)), kNoConnectionFault);
  EXPECT_EQ(CInt(live(1).at(1)), 2);
  // Empty and not 0, which could be taken for a measured temperature.
  EXPECT_EQ(live(1).at(4).type(), VarType::Empty);
  deliver(good());
  EXPECT_EQ(CDbl(live(24).at(4)), 201.3);
  EXPECT_TRUE(io->connected("EX1"));
  EXPECT_EQ(CDbl(image.read(zoneVariable("EX1", "_heiz_s_", 1)).at(0)), 200);
  deliver({false, reason("lost", {{"detail", "Connection reset by peer"}}), {}});
  EXPECT_FALSE(io->connected("EX1"));
  EXPECT_EQ(CInt(live(24).at(0)), kNoConnectionFault);
  EXPECT_EQ(live(24).at(4).type(), VarType::Empty);
  // A different value than before, so that one left over from before the loss would be noticed.
  deliver(good(190));
  EXPECT_EQ(CDbl(live(1).at(4)), 190);
  // The list has one entry, though the image showed the machine as not connected twice, before the
  // first answer and after the loss.
  EXPECT_EQ(problems, std::vector<std::string>{"EX1: no connection"});  // once per outage
  EXPECT_TRUE(io->connected("HR2"));  // the simulated machine is not this service's
  EXPECT_FALSE(io->manages(zoneVariable("HR2", "_heiz_s_", 1)));
}

TEST_F(ProcessIoTest, BadDataMarksOnlyItsZoneAndIsReportedOncePerCause) {
  Reading r = good();
  r.zones[2].quality = Quality::Invalid;
  r.zones[2].live.problem = reason("state-range", {{"value", "7"}});
  // Passed by value, so r stays usable and can be changed and delivered again.
  deliver(r);
  r.zones[2].live.actual = 150;  // the same cause again: no new report
  deliver(r);
  EXPECT_EQ(CInt(live(3).at(0)), kInvalidDataFault);
  EXPECT_EQ(live(3).at(4).type(), VarType::Empty);
  // The neighbouring zone of the same reading keeps its good value.
  EXPECT_EQ(CDbl(live(4).at(4)), 201.3);
  // One entry for EX1; HR2 has none, as the service does not manage it.
  ASSERT_EQ(io->status().size(), 1u);
  EXPECT_EQ(io->status()[0].invalidZones, std::vector<int>{3});
  deliver(good());  // recovered, then the same fault again: reported anew
  r.zones[2].live.actual = 151;
  deliver(r);
  // Three bad readings give two reports: the second one repeats the first one's cause, the third
  // comes after a recovery.
  EXPECT_EQ(problems, (std::vector<std::string>{"EX1: zone 3: state 7 out of range", "EX1: zone 3: state 7 out of range"}));
}

TEST_F(ProcessIoTest, WriteWhileDisconnectedIsRefusedAndNotKept) {
  std::string name = zoneVariable("EX1", "_heiz_s_", 1);
  // Caught by hand instead of with EXPECT_THROW, because the error number matters too. FAIL is
  // reached only if the write is accepted.
  try {
    io->write(name, array({210, 10, 10, 8, 60, 0}));
    FAIL() << "accepted";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.Number(), kNotConnectedError);
  }
  EXPECT_THROW(io->write(markerVariable("EX1"), Variant(int16_t{1})), RuntimeError);
  deliver(good());
  // Had the refused 210 been kept, the marker would send it now. With no changed zone there is
  // nothing to send.
  io->write(markerVariable("EX1"), Variant(int16_t{1}));
  EXPECT_TRUE(link->batches.empty());  // nothing was queued for the reconnect
}

TEST_F(ProcessIoTest, OnlyChangedZonesGoOutAtTheMarkerAndCountWhenReadBack) {
  // Gives the service the machine's values, 200 in each zone, against which a write counts as
  // changed or not.
  deliver(good());
  io->write(zoneVariable("EX1", "_heiz_s_", 1), array({210, 10, 10, 8, 60, 0}));
  io->write(zoneVariable("EX1", "_heiz_s_", 2), array({200, 10, 10, 8, 60, 0}));  // unchanged
  // Set-point writes alone send nothing; the marker below releases them as one batch.
  EXPECT_TRUE(link->batches.empty());
  io->write(markerVariable("EX1"), Variant(int16_t{1}));
  ASSERT_EQ(link->batches.size(), 1u);
  ASSERT_EQ(link->batches[0].zones.size(), 1u);
  EXPECT_EQ(link->batches[0].zones[0].zone, 1);
  EXPECT_EQ(link->batches[0].zones[0].values[0], 210);
  // A poll from before the write does not take the operator's value away.
  deliver(good());
  // The reading still says 200, but the write is pending, so the image keeps 210.
  EXPECT_EQ(CDbl(image.read(zoneVariable("EX1", "_heiz_s_", 1)).at(0)), 210);
  // The outcome names the batch by the id the service gave it, which is how it finds the write it
  // belongs to.
  link->events.written({link->batches[0].id, 1, Outcome::Confirmed, {}, SetPointValues{210, 10, 10, 8, 60, 0}});
  run();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].outcome, Outcome::Confirmed);
  EXPECT_EQ(results[0].origin, 42u);
  // The result carries both sides of the change: 200 as the machine had it and 210 as read back.
  EXPECT_EQ(CDbl(results[0].before.at(0)), 200);
  EXPECT_EQ(CDbl(results[0].now.at(0)), 210);
}

TEST_F(ProcessIoTest, AnUnconfirmedWriteFailsAndThePanelSeesTheMachinesValues) {
  deliver(good());
  io->write(zoneVariable("EX1", "_heiz_s_", 5), array({250, 10, 10, 8, 60, 0}));
  io->write(markerVariable("EX1"), Variant(int16_t{1}));
  ASSERT_EQ(link->batches.size(), 1u);
  // The read-back of 240 is neither the requested 250 nor the old 200, so the image shows which of
  // the three the service took.
  link->events.written({link->batches[0].id, 5, Outcome::Failed, reason("holds-other"),
                        SetPointValues{240, 10, 10, 8, 60, 0}});
  run();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].outcome, Outcome::Failed);
  EXPECT_EQ(CDbl(results[0].requested.at(0)), 250);
  EXPECT_EQ(CDbl(image.read(zoneVariable("EX1", "_heiz_s_", 5)).at(0)), 240);
}

// The gate sees each set-point write first, with the value it replaces: what it puts back
// reaches neither the image nor the machine, and what it refuses is not written at all.
TEST_F(ProcessIoTest, TheWriteGateDecidesBeforeTheImageAndTheMachine) {
  struct Gate : WriteGate {
    std::vector<std::pair<SetPointRef, double>> seen;  // each write and the old first element
    // Returns false to refuse the write. The value comes by reference, so what the gate changes in
    // it is what goes on to the image and the machine.
    bool admit(const SetPointRef& ref, const Variant& old, Variant& value) override {
      // -1 marks a write for which there was no old array.
      seen.push_back({ref, old.isArray() ? CDbl(old.at(0)) : -1});
      if (ref.machine == "HR2") return false;
      value.set(0, old.at(0));  // the first set-point may not change
      return true;
    }
  } gate;
  io->setGate(&gate);
  deliver(good());
  // Two elements change, 200 to 210 and 10 to 11. The gate puts the first one back, so only the 11
  // gets through.
  io->write(zoneVariable("EX1", "_heiz_s_", 1), array({210, 11, 10, 8, 60, 0}));
  io->write(markerVariable("EX1"), Variant(int16_t{1}));
  ASSERT_EQ(link->batches.size(), 1u);
  EXPECT_EQ(link->batches[0].zones[0].values[0], 200);
  EXPECT_EQ(link->batches[0].zones[0].values[1], 11);
  EXPECT_EQ(CDbl(image.read(zoneVariable("EX1", "_heiz_s_", 1)).at(0)), 200);
  // A machine the service does not manage: refused before the image.
  image.declare(zoneVariable("HR2", "_heiz_s_", 3), array({100, 1, 1, 1, 1, 0}));
  // A refusal by the gate raises no error, unlike a write while disconnected; the image just keeps
  // its 100.
  io->write(zoneVariable("HR2", "_heiz_s_", 3), array({120, 1, 1, 1, 1, 0}));
  EXPECT_EQ(CDbl(image.read(zoneVariable("HR2", "_heiz_s_", 3)).at(0)), 100);
  // Neither the marker nor live values are set-point writes.
  ASSERT_EQ(gate.seen.size(), 2u);
  EXPECT_EQ(gate.seen[0], (std::pair{SetPointRef::setPoints("EX1", 1), 200.0}));
  EXPECT_EQ(gate.seen[1], (std::pair{SetPointRef::setPoints("HR2", 3), 100.0}));
  // The gate is a local of this test while io lives until the fixture is destroyed, so the pointer
  // is withdrawn first.
  io->setGate(nullptr);
}

TEST(SetPointRef, NamesAreToldApartOnce) {
  struct Case {
    const char* name;
    std::optional<SetPointRef> ref;
  };
  // The designation stands in the name twice and has to agree and not be empty. Zones have one or
  // two digits and start at 1, so 0, 123 and 1x are refused, as are a missing closing bracket and
  // a signed channel number.
  for (const Case& c : std::vector<Case>{
           {"Ch1.EX1_T_heizung<.mEX1_heiz_s_1>", SetPointRef::setPoints("EX1", 1)},
           {"Ch1.EX1_T_heizung<.mEX1_heiz_s_24>", SetPointRef::setPoints("EX1", 24)},
           {"Ch1.EX1_T_heizung<.mEX1_heiz_l_7>", SetPointRef::live("EX1", 7)},
           {"Ch1.EX1_T_heizung<.mEX1_heizaend>", SetPointRef::marker("EX1")},
           {"Ch1.EX1_T_heizung<.mEX2_heiz_s_1>", std::nullopt},  // two designations
           {"Ch1.EX1_T_heizung<.mEX1_heiz_s_0>", std::nullopt},
           {"Ch1.EX1_T_heizung<.mEX1_heiz_s_123>", std::nullopt},
           {"Ch1.EX1_T_heizung<.mEX1_heiz_s_1x>", std::nullopt},
           {"Ch1.EX1_T_heizung<.mEX1_heiz_s_1", std::nullopt},
           {"Ch-1.EX1_T_heizung<.mEX1_heiz_s_1>", std::nullopt},
           {"Ch1._T_heizung<.m_heiz_s_1>", std::nullopt},
           {"parameter<.maschinenbez_1>", std::nullopt},
       }) {
    EXPECT_EQ(SetPointRef::parse(c.name), c.ref) << c.name;
    if (c.ref) {
      // Parsing and naming are inverse: the parts put together again give the same text.
      EXPECT_EQ(c.ref->name(), c.name);
    }
  }
}

TEST_F(ProcessIoTest, UnconfirmedWritesEndAppliedLateOrFailedAndAreToldEachTime) {
  deliver(good());
  std::string z1 = zoneVariable("EX1", "_heiz_s_", 1), z2 = zoneVariable("EX1", "_heiz_s_", 2);
  io->write(z1, array({210, 10, 10, 8, 60, 0}));
  io->write(z2, array({220, 10, 10, 8, 60, 0}));
  io->write(markerVariable("EX1"), Variant(int16_t{1}));
  ASSERT_EQ(link->batches.size(), 1u);
  uint64_t id = link->batches[0].id;
  // A settling time that is already over, so the next reading may decide at once and the test need
  // not wait.
  auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  link->events.written({id, 1, Outcome::Unconfirmed, reason("no answer"), std::nullopt, past});
  // Zone 2 gets no settling time, so only a reading that shows its value or a word from the link
  // can settle it.
  link->events.written({id, 2, Outcome::Unconfirmed, reason("no answer"), std::nullopt, std::nullopt});
  run();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].outcome, Outcome::Unconfirmed);
  // The 210 is taken back from the image while it is unknown whether the machine took it.
  EXPECT_EQ(CDbl(image.read(z1).at(0)), 200);  // the panel shows what the machine holds
  // Zone 2 shows up, float32-rounded: applied late. Zone 1 still shows the old value after its
  // settling time: failed. Zone 2's link says nothing more that counts.
  deliver([&] {
    Reading r = good();
    // Off from 220 by float32 rounding only, which still counts as the requested value. Zone 1
    // keeps the 200 of good().
    r.zones[1].setPoints = SetPointValues{220.00000610351562, 10, 10, 8, 60, 0};
    return r;
  }());
  ASSERT_EQ(results.size(), 4u);
  // Sorted by zone, since the order in which the two final results come is left open.
  std::map<int, Outcome> final{{results[2].zone, results[2].outcome}, {results[3].zone, results[3].outcome}};
  EXPECT_EQ(final[1], Outcome::Failed);
  EXPECT_EQ(final[2], Outcome::AppliedLate);
  // 210 and 220 make 430 in either order, so each final result still carries its own requested
  // value.
  EXPECT_EQ(CDbl(results[2].requested.at(0)) + CDbl(results[3].requested.at(0)), 430);
  // Zone 2 already has its final outcome, so a later word about the same batch changes nothing and
  // the count stays at 4.
  link->events.written({id, 2, Outcome::Failed, reason("late word"), std::nullopt});
  run();
  EXPECT_EQ(results.size(), 4u);
  // Without a settling time only the link can call it failed.
  io->write(z1, array({230, 10, 10, 8, 60, 0}));
  io->write(markerVariable("EX1"), Variant(int16_t{1}));
  link->events.written({link->batches[1].id, 1, Outcome::Unconfirmed, reason("no answer"), std::nullopt});
  run();
  // This reading shows the old 200, but without a settling time that proves nothing yet. The fifth
  // result is the unconfirmed one; the sixth comes from the link below.
  deliver(good());
  EXPECT_EQ(results.size(), 5u);
  link->events.written({link->batches[1].id, 1, Outcome::Failed, reason("dropped past its deadline"), std::nullopt});
  run();
  ASSERT_EQ(results.size(), 6u);
  EXPECT_EQ(results[5].outcome, Outcome::Failed);
  EXPECT_EQ(results[5].reason.text(), "dropped past its deadline");
  // The origin taken at the write is still there in the last outcome, long after the first.
  EXPECT_EQ(results[5].origin, 42u);
}

TEST_F(ProcessIoTest, ImpossibleValuesAreInvalidDataNotValues) {
  // Limits only the first set-point, to 0 through 250; no value means that a field has no limit
  // here.
  io->absoluteLimits = [](const std::string&, int, int field) -> std::optional<std::pair<double, double>> {
    if (field == 0) return std::pair{0.0, 250.0};
    return std::nullopt;
  };
  struct Case {
    double actual, output, setPoint;
    bool valid;
  };
  // The ends of a range belong to it: an output of 100 and set-points of 0 and 250 are valid. An
  // actual value of -200 passes while -500 does not.
  const Case cases[] = {
      {201.3, 37, 200, true},   {1e308, 37, 200, false}, {-1e308, 37, 200, false}, {99999, 37, 200, false},
      {-500, 37, 200, false},   {201.3, 1e6, 200, false}, {201.3, -50, 200, false}, {201.3, 100, 250, true},
      {201.3, 37, 1e308, false}, {201.3, 37, -1e308, false}, {-200, 0, 0, true},
  };
  for (const Case& c : cases) {
    deliver(good(c.actual, {c.setPoint, 10, 10, 8, 60, 0}));
    Reading r = good(c.actual, {c.setPoint, 10, 10, 8, 60, 0});
    // good() fixes the output at 37, so the row's own value is put in for the second delivery, the
    // one that is judged.
    for (auto& z : r.zones) z.live.output = c.output;
    deliver(r);
    bool valid = CInt(live(1).at(0)) != kInvalidDataFault;
    EXPECT_EQ(valid, c.valid) << c.actual << " " << c.output << " " << c.setPoint;
    EXPECT_EQ(io->quality("EX1", 1), c.valid ? Quality::Live : Quality::Invalid);
    // Picks the rows with a set-point of 1e308 or -1e308. There the live value is blanked too, and
    // the image never takes over the impossible set-point.
    if (!c.valid && std::fabs(c.setPoint) > 1e6) {
      EXPECT_EQ(live(1).at(4).type(), VarType::Empty);
      EXPECT_NE(CDbl(image.read(zoneVariable("EX1", "_heiz_s_", 1)).at(0)), c.setPoint);
    }
  }
}

TEST_F(ProcessIoTest, StaleValuesShowAsStaleWithTheLastValues) {
  Reading r = good(190);
  r.zones[3].quality = Quality::Stale;
  deliver(r);
  EXPECT_EQ(CInt(live(4).at(0)), kStaleFault);
  // Unlike invalid data or a lost connection, a stale zone keeps its last value; only the fault
  // number tells that it is old.
  EXPECT_EQ(CDbl(live(4).at(4)), 190);
  EXPECT_EQ(CInt(live(5).at(0)), 0);
  ASSERT_EQ(io->status()[0].zones.size(), 24u);
  EXPECT_EQ(io->status()[0].zones[3], Quality::Stale);
}

// The panels refresh after a poll that changed what they show, not after one that found
// every value as it was: a value, a stale zone, a lost connection and a set-point count.
TEST_F(ProcessIoTest, OnlyAPollThatChangedAValueCallsThePanelsToRefresh) {
  int refreshes = 0;
  io->onLive = [&](const std::string& bez) {
    EXPECT_EQ(bez, "EX1");
    ++refreshes;
  };
  struct Step {
    const char* what;
    Reading reading;
    // How many calls this step alone should cause.
    int refreshes;
  };
  // The order matters, as each reading is compared with the one before: 190, 190, 191 gives 1, 0
  // and 1 calls. A zone that turns stale counts although its numbers stay the same.
  const Step steps[] = {
      {"first answer", good(190), 1},
      {"the same values", good(190), 0},
      {"a new actual value", good(191), 1},
      {"the same again", good(191), 0},
      {"zone 4 stale", [&] { Reading r = good(191); r.zones[3].quality = Quality::Stale; return r; }(), 1},
      {"a new set-point", good(191, {205, 10, 10, 8, 60, 0}), 1},
      {"the connection lost", {false, reason("lost", {{"detail", "reset"}}), {}}, 1},
      {"still lost", {false, reason("lost", {{"detail", "reset"}}), {}}, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // Set back for each step, so that a missing call cannot be hidden by an earlier one.
    refreshes = 0;
    deliver(s.reading);
    EXPECT_EQ(refreshes, s.refreshes);
  }
}

TEST_F(ProcessIoTest, ReadingsWaitInAMailboxOfOne) {
  // Goes straight to the callback and does not run the queue in between, as if the receiving side
  // were busy the whole time.
  for (int i = 0; i < 1000; ++i) link->events.reading(good(100 + i * 0.1));
  EXPECT_EQ(queue.size(), 1u);  // however fast the link is, one message waits
  run();
  // The last of the thousand readings, 100 + 99.9 = 199.9; the ones before it were replaced while
  // waiting.
  EXPECT_DOUBLE_EQ(CDbl(live(1).at(4)), 100 + 999 * 0.1);  // and it is the newest
}

// Builds its own service, because the fixture's machine maps all 24 zones and this one must stop
// at 12.
TEST(ProcessIoMapTest, ZonesOutsideTheMapAreNotMappedAndRefuseWrites) {
  ProcessImage image;
  MachineConnection c;
  c.designation = "EX1";
  c.kind = Kind::ModbusTcp;
  c.modbus.map.zones = 12;
  std::deque<std::function<void()>> queue;
  FakeLink* link = nullptr;
  ProcessIo io(
      image, {{"EX1", c}}, [&](std::function<void()> f) { queue.push_back(std::move(f)); },
      [&](const MachineConnection&) {
        auto l = std::make_unique<FakeLink>();
        link = l.get();
        return l;
      });
  io.start();
  Reading r;
  r.connected = true;
  // As many zones as the map has, so nothing in the reading speaks of zone 13.
  r.zones.resize(12);
  for (auto& z : r.zones) z = {Quality::Live, {0, 1, 201, 37, {}}, SetPointValues{200, 10, 10, 8, 60, 0}};
  link->events.reading(r);
  while (!queue.empty()) {
    auto f = std::move(queue.front());
    queue.pop_front();
    f();
  }
  EXPECT_EQ(CInt(image.read(zoneVariable("EX1", "_heiz_l_", 12)).at(0)), 0);
  // Zone 13 is still there for the panel to read, with a fault number that tells it apart from a
  // lost connection.
  EXPECT_EQ(CInt(image.read(zoneVariable("EX1", "_heiz_l_", 13)).at(0)), kNotMappedFault);
  EXPECT_EQ(io.quality("EX1", 13), Quality::NotMapped);
  // An empty text means that the zone may be edited; otherwise the text is the reason why not.
  EXPECT_EQ(io.editRefusal("EX1", 12), "");
  EXPECT_NE(io.editRefusal("EX1", 13), "");
  std::string z13 = zoneVariable("EX1", "_heiz_s_", 13);
  // Zone 13 counts as managed although it is not mapped, so its writes come to this service and
  // can be refused here.
  EXPECT_TRUE(io.manages(z13));
  // Writing back exactly what the image holds changes nothing and raises no error; only the 199
  // below is refused.
  io.write(z13, image.read(z13));  // the page's unchanged values pass
  try {
    io.write(z13, Variant(std::vector<Variant>{Variant(199.0), Variant(10.0), Variant(10.0), Variant(8.0), Variant(60.0),
                                                Variant(0.0)}));
    FAIL() << "accepted";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.Number(), kNotMappedError);
  }
  EXPECT_NE(CDbl(image.read(z13).at(0)), 199);
  // The refused write must leave nothing behind for the marker to send.
  io.write(markerVariable("EX1"), Variant(int16_t{1}));
  EXPECT_TRUE(link->batches.empty());
}

TEST_F(ProcessIoTest, LinkMessagesAfterShutDownAreDropped) {
  // A copy, because the link and its own events are destroyed together with the service.
  Link::Events ev = link->events;
  io.reset();
  // Plays a link thread that still had a reading under way; the callback and whatever it queued
  // must find the service gone and do nothing.
  ev.reading(good());
  run();  // must not touch the destroyed service
  SUCCEED();
}

}  // namespace
}  // namespace tavrel::io
