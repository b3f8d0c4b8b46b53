// The connected variable service, over a recording link: what the panel reads per
// connection state, what reaches the machine, and what counts as written.
#include <gtest/gtest.h>

#include <deque>

#include "host/io/ProcessIo.h"
#include "platform/basic/Convert.h"
#include "platform/basic/RuntimeError.h"

namespace tavrel::io {
namespace {

struct FakeLink : Link {
  Events events;
  std::vector<WriteBatch> batches;
  void start(Events e) override { events = std::move(e); }
  void stop() override {}
  void submit(WriteBatch b) override { batches.push_back(std::move(b)); }
};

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
    image.declare(zoneVariable("EX1", "_heiz_s_", 1), Variant(std::vector<Variant>(6, Variant(1.0))));
    io = std::make_unique<ProcessIo>(
        image, std::map<std::string, MachineConnection>{{"EX1", c}, {"HR2", s}},
        [this](std::function<void()> f) { queue.push_back(std::move(f)); },
        [this](const MachineConnection&) {
          auto l = std::make_unique<FakeLink>();
          link = l.get();
          return l;
        });
    io->onProblem = [this](const std::string& bez, const std::string& t) { problems.push_back(bez + ": " + t); };
    io->onWritten = [this](const WriteResult& w) { results.push_back(w); };
    io->origin = [] { return uint64_t{42}; };
    io->start();
  }
  void run() {
    while (!queue.empty()) {
      auto f = std::move(queue.front());
      queue.pop_front();
      f();
    }
  }
  Reading good(double actual = 201.3, SetPointValues sp = {200, 10, 10, 8, 60, 0}) {
    Reading r;
    r.connected = true;
    r.zones.resize(24);
    for (auto& z : r.zones) {
      z.quality = Quality::Live;
      z.live = {0, 1, actual, 37, ""};
      z.setPoints = sp;
    }
    return r;
  }
  void deliver(Reading r) {
    link->events.reading(std::move(r));
    run();
  }
  Variant live(int zone) { return image.read(zoneVariable("EX1", "_heiz_l_", zone)); }
  static Variant array(SetPointValues v) {
    std::vector<Variant> items;
    for (double x : v) items.emplace_back(x);
    return Variant(std::move(items));
  }

  ProcessImage image;
  std::deque<std::function<void()>> queue;
  FakeLink* link = nullptr;
  std::unique_ptr<ProcessIo> io;
  std::vector<std::string> problems;
  std::vector<WriteResult> results;
};

TEST_F(ProcessIoTest, NothingShowsAsLiveBeforeTheFirstAnswerOrAfterALoss) {
  EXPECT_EQ(CInt(live(1).at(0)), kNoConnectionFault);
  EXPECT_EQ(CInt(live(1).at(1)), 2);
  EXPECT_EQ(live(1).at(4).type(), VarType::Empty);
  deliver(good());
  EXPECT_EQ(CDbl(live(24).at(4)), 201.3);
  EXPECT_TRUE(io->connected("EX1"));
  EXPECT_EQ(CDbl(image.read(zoneVariable("EX1", "_heiz_s_", 1)).at(0)), 200);
  deliver({false, "connection lost: Connection reset by peer", {}});
  EXPECT_FALSE(io->connected("EX1"));
  EXPECT_EQ(CInt(live(24).at(0)), kNoConnectionFault);
  EXPECT_EQ(live(24).at(4).type(), VarType::Empty);
  deliver(good(190));
  EXPECT_EQ(CDbl(live(1).at(4)), 190);
  EXPECT_EQ(problems, std::vector<std::string>{"EX1: no connection"});  // once per outage
  EXPECT_TRUE(io->connected("HR2"));  // the simulated machine is not this service's
  EXPECT_FALSE(io->manages(zoneVariable("HR2", "_heiz_s_", 1)));
}

TEST_F(ProcessIoTest, BadDataMarksOnlyItsZoneAndIsReportedOncePerCause) {
  Reading r = good();
  r.zones[2].quality = Quality::Invalid;
  r.zones[2].live.problem = "state 7 out of range";
  deliver(r);
  r.zones[2].live.actual = 150;  // the same cause again: no new report
  deliver(r);
  EXPECT_EQ(CInt(live(3).at(0)), kInvalidDataFault);
  EXPECT_EQ(live(3).at(4).type(), VarType::Empty);
  EXPECT_EQ(CDbl(live(4).at(4)), 201.3);
  ASSERT_EQ(io->status().size(), 1u);
  EXPECT_EQ(io->status()[0].invalidZones, std::vector<int>{3});
  deliver(good());  // recovered, then the same fault again: reported anew
  r.zones[2].live.actual = 151;
  deliver(r);
  EXPECT_EQ(problems, (std::vector<std::string>{"EX1: zone 3: state 7 out of range", "EX1: zone 3: state 7 out of range"}));
}

TEST_F(ProcessIoTest, WriteWhileDisconnectedIsRefusedAndNotKept) {
  std::string name = zoneVariable("EX1", "_heiz_s_", 1);
  try {
    io->write(name, array({210, 10, 10, 8, 60, 0}));
    FAIL() << "accepted";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.Number(), kNotConnectedError);
  }
  EXPECT_THROW(io->write(markerVariable("EX1"), Variant(int16_t{1})), RuntimeError);
  deliver(good());
  io->write(markerVariable("EX1"), Variant(int16_t{1}));
  EXPECT_TRUE(link->batches.empty());  // nothing was queued for the reconnect
}

TEST_F(ProcessIoTest, OnlyChangedZonesGoOutAtTheMarkerAndCountWhenReadBack) {
  deliver(good());
  io->write(zoneVariable("EX1", "_heiz_s_", 1), array({210, 10, 10, 8, 60, 0}));
  io->write(zoneVariable("EX1", "_heiz_s_", 2), array({200, 10, 10, 8, 60, 0}));  // unchanged
  EXPECT_TRUE(link->batches.empty());
  io->write(markerVariable("EX1"), Variant(int16_t{1}));
  ASSERT_EQ(link->batches.size(), 1u);
  ASSERT_EQ(link->batches[0].zones.size(), 1u);
  EXPECT_EQ(link->batches[0].zones[0].zone, 1);
  EXPECT_EQ(link->batches[0].zones[0].values[0], 210);
  // A poll from before the write does not take the operator's value away.
  deliver(good());
  EXPECT_EQ(CDbl(image.read(zoneVariable("EX1", "_heiz_s_", 1)).at(0)), 210);
  link->events.written({link->batches[0].id, 1, Outcome::Confirmed, "", SetPointValues{210, 10, 10, 8, 60, 0}});
  run();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].outcome, Outcome::Confirmed);
  EXPECT_EQ(results[0].origin, 42u);
  EXPECT_EQ(CDbl(results[0].before.at(0)), 200);
  EXPECT_EQ(CDbl(results[0].now.at(0)), 210);
}

TEST_F(ProcessIoTest, AnUnconfirmedWriteFailsAndThePanelSeesTheMachinesValues) {
  deliver(good());
  io->write(zoneVariable("EX1", "_heiz_s_", 5), array({250, 10, 10, 8, 60, 0}));
  io->write(markerVariable("EX1"), Variant(int16_t{1}));
  ASSERT_EQ(link->batches.size(), 1u);
  link->events.written({link->batches[0].id, 5, Outcome::Failed, "the controller holds other values than were written",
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
    bool admit(const SetPointRef& ref, const Variant& old, Variant& value) override {
      seen.push_back({ref, old.isArray() ? CDbl(old.at(0)) : -1});
      if (ref.machine == "HR2") return false;
      value.set(0, old.at(0));  // the first set-point may not change
      return true;
    }
  } gate;
  io->setGate(&gate);
  deliver(good());
  io->write(zoneVariable("EX1", "_heiz_s_", 1), array({210, 11, 10, 8, 60, 0}));
  io->write(markerVariable("EX1"), Variant(int16_t{1}));
  ASSERT_EQ(link->batches.size(), 1u);
  EXPECT_EQ(link->batches[0].zones[0].values[0], 200);
  EXPECT_EQ(link->batches[0].zones[0].values[1], 11);
  EXPECT_EQ(CDbl(image.read(zoneVariable("EX1", "_heiz_s_", 1)).at(0)), 200);
  // A machine the service does not manage: refused before the image.
  image.declare(zoneVariable("HR2", "_heiz_s_", 3), array({100, 1, 1, 1, 1, 0}));
  io->write(zoneVariable("HR2", "_heiz_s_", 3), array({120, 1, 1, 1, 1, 0}));
  EXPECT_EQ(CDbl(image.read(zoneVariable("HR2", "_heiz_s_", 3)).at(0)), 100);
  // Neither the marker nor live values are set-point writes.
  ASSERT_EQ(gate.seen.size(), 2u);
  EXPECT_EQ(gate.seen[0], (std::pair{SetPointRef::setPoints("EX1", 1), 200.0}));
  EXPECT_EQ(gate.seen[1], (std::pair{SetPointRef::setPoints("HR2", 3), 100.0}));
  io->setGate(nullptr);
}

TEST(SetPointRef, NamesAreToldApartOnce) {
  struct Case {
    const char* name;
    std::optional<SetPointRef> ref;
  };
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
    if (c.ref) EXPECT_EQ(c.ref->name(), c.name);
  }
}

TEST_F(ProcessIoTest, LinkMessagesAfterShutDownAreDropped) {
  Link::Events ev = link->events;
  io.reset();
  ev.reading(good());
  run();  // must not touch the destroyed service
  SUCCEED();
}

}  // namespace
}  // namespace tavrel::io
