// The simulated machine, driven through its variables on a simulated clock.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "host/sim/Simulator.h"
#include "platform/basic/Convert.h"
#include "platform/basic/RuntimeError.h"

using namespace tavrel;
using namespace tavrel::sim;

namespace {

// Runs the simulator against a ProcessImage, the shared table of named variables through which it
// takes set-points and publishes live values. A test declares the variables, builds a Simulator
// over that same image, moves its clock with advance and then reads the live arrays back, or asks
// zone for the inner state. No real time passes, so half an hour of heating is just a loop. The
// image must be filled before the simulator is built, because construction already publishes. The
// last tests cover the machine list read from the image and the lookup of faults.
const std::string kBez = "M1";

// The set-point and live names differ only in _s_ and _l_; the write counter further down relies
// on that to pick out live writes.
std::string setPointVar(int zone) { return "Ch1.M1_T_heizung<.mM1_heiz_s_" + std::to_string(zone) + ">"; }
std::string liveVar(int zone) { return "Ch1.M1_T_heizung<.mM1_heiz_l_" + std::to_string(zone) + ">"; }
const std::string kMarker = "Ch1.M1_T_heizung<.mM1_heizaend>";

struct Params {
  double setPoint, lower, upper, p, i, d;
};

// The element order is part of the variable's layout: set-point, lower, upper, p, i, d. Swapping
// two fields would still compile, as all six are doubles.
Variant setPointArray(const Params& s) {
  return Variant(std::vector<Variant>{s.setPoint, s.lower, s.upper, s.p, s.i, s.d});
}

// A process image with one machine of `zones` zones, as the installation declares it.
class SimulatorTest : public ::testing::Test {
 protected:
  void declare(int zones, const Params& params) {
    for (int z = 1; z <= zones; ++z) {
      image.declare(setPointVar(z), setPointArray(params));
      // Tests use four elements of this array: 0 is the fault number, 1 the state, 4 the measured
      // temperature and 5 the output in percent.
      image.declare(liveVar(z), Variant(std::vector<Variant>{0, 0, 0, 0, 20.0, 0}));
    }
    image.declare(kMarker, Variant(int16_t{0}));
  }
  Variant live(int zone) { return image.read(liveVar(zone)); }
  double actual(int zone) { return CDbl(live(zone).at(4)); }
  int16_t state(int zone) { return CInt(live(zone).at(1)); }
  // Runs `seconds` of machine time in publication steps; calls check after each.
  template <class F>
  void run(double seconds, F check) {
    // Two steps of 500 ms make a second, so run(30 * 60, ...) calls check 3600 times, each time
    // right after a publication.
    for (int n = 0; n < seconds * 2; ++n) {
      sim->advance(500);
      check();
    }
  }

  // The simulator works on this very object, not on a copy. Members are destroyed in reverse
  // order, so declaring image first lets it outlive sim.
  ProcessImage image;
  std::unique_ptr<Simulator> sim;
};

const Params kExtruder{200, 10, 10, 8, 60, 0};

TEST_F(SimulatorTest, ZoneHeatsIntoItsToleranceBandAndStaysThere) {
  struct Case {
    const char* name;
    Params params;
  };
  const Case cases[] = {
      {"extruder PI", kExtruder},
      {"hot runner PID", {235, 8, 8, 6, 40, 2}},
      {"narrow band", {150, 3, 3, 10, 90, 5}},
      {"P only, wide band", {180, 15, 15, 20, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh image; otherwise the live values of the case before would
    // still stand in it.
    image = ProcessImage();
    declare(1, c.params);
    sim = std::make_unique<Simulator>(image, std::vector<Machine>{{kBez, 1}}, 7);
    // For the hot runner, 235 with 8 either way gives a band from 227 to 243.
    const double low = c.params.setPoint - c.params.lower, high = c.params.setPoint + c.params.upper;
    // A negative reachedAt means the band has not been reached yet; the lower limit is checked
    // only from that moment on.
    double reachedAt = -1, t = 0;
    // An ASSERT that fails in here leaves only the lambda, so run goes on with its next step.
    run(30 * 60, [&] {
      t += 0.5;
      double v = actual(1);
      ASSERT_EQ(state(1), State::On);
      ASSERT_LE(v, high) << "overshoot at " << t << " s";  // anti-windup keeps the heat-up clean
      if (reachedAt < 0 && v >= low) reachedAt = t;
      if (reachedAt >= 0) {
        ASSERT_GE(v, low) << "left the band at " << t << " s";
      }
    });
    EXPECT_GE(reachedAt, 0);
    EXPECT_LT(reachedAt, 5 * 60);
    // Settled: close to the set-point, with the output between the limits.
    EXPECT_NEAR(actual(1), c.params.setPoint, std::max(1.0, c.params.lower / 2));
    int16_t output = CInt(live(1).at(5));
    // An output of exactly 0 or 100 would mean a controller stuck at a limit instead of
    // regulating.
    EXPECT_GT(output, 0);
    EXPECT_LT(output, 100);
  }
}

TEST_F(SimulatorTest, LiveValuesHaveTheTypesThePanelShows) {
  declare(1, kExtruder);
  sim = std::make_unique<Simulator>(image, std::vector<Machine>{{kBez, 1}}, 1);
  sim->advance(60'000);
  Variant l = live(1);
  ASSERT_EQ(l.count(), 6);
  for (int e : {0, 1, 2, 3, 5}) EXPECT_EQ(l.at(e).type(), VarType::Integer) << "element " << e;
  EXPECT_EQ(l.at(4).type(), VarType::Double);
  double v = l.at(4).rawDouble();
  // The value must equal its own rounding: 199.97 would become 200.0 and fail, 199.9 passes.
  EXPECT_DOUBLE_EQ(v, std::round(v * 10) / 10) << "one decimal";
}

TEST_F(SimulatorTest, NewSetPointsTakeEffectOnlyAfterTheChangeMarker) {
  declare(2, kExtruder);
  sim = std::make_unique<Simulator>(image, std::vector<Machine>{{kBez, 2}}, 3);
  // Settling at 200 first makes a later change to 150 clearly visible against the margin of 5.
  sim->advance(15 * 60'000);
  ASSERT_NEAR(actual(1), 200, 5);

  image.write(setPointVar(1), setPointArray({150, 10, 10, 8, 60, 0}));
  sim->advance(5 * 60'000);
  EXPECT_NEAR(actual(1), 200, 5) << "taken without the marker";
  // zone reports the set-point the controller works with, not the one standing in the image, which
  // is already 150 here.
  EXPECT_EQ(sim->zone(1, 1).setPoint, 200);

  image.write(kMarker, Variant(int16_t{1}));
  // One publication is enough to take the new values and reset the marker; the temperature needs
  // the minutes that follow.
  sim->advance(500);
  EXPECT_EQ(image.read(kMarker), Variant(int16_t{0})) << "the controller resets the marker";
  EXPECT_EQ(sim->zone(1, 1).setPoint, 150);
  // The marker belongs to the whole machine, but zone 2 still has its old array in the image and
  // so keeps 200.
  EXPECT_EQ(sim->zone(1, 2).setPoint, 200);
  sim->advance(15 * 60'000);
  EXPECT_NEAR(actual(1), 150, 5);
  EXPECT_NEAR(actual(2), 200, 5);
}

// The panel shows the lower tolerance negated (-15) and writes it back positive: the machine's
// band reaches that far below the set-point.
TEST_F(SimulatorTest, TheLowerToleranceIsADeviationBelowTheSetPoint) {
  declare(1, kExtruder);
  sim = std::make_unique<Simulator>(image, std::vector<Machine>{{kBez, 1}}, 3);
  image.write(setPointVar(1), setPointArray({200, 15, 10, 8, 60, 0}));
  image.write(kMarker, Variant(int16_t{1}));
  sim->advance(500);
  ZoneStatus z = sim->zone(1, 1);
  EXPECT_EQ(z.lowerTolerance, 15);
  // 200 - 15 = 185. The tolerance of 10 the zone started with would give 190, so this also shows
  // that the new value was taken.
  EXPECT_EQ(z.setPoint - z.lowerTolerance, 185);
  EXPECT_EQ(z.setPoint + z.upperTolerance, 210);
}

TEST_F(SimulatorTest, TheMarkerIsTakenOnlyAtAPublication) {
  declare(1, kExtruder);
  sim = std::make_unique<Simulator>(image, std::vector<Machine>{{kBez, 1}}, 3);
  image.write(kMarker, Variant(int16_t{1}));
  sim->advance(400);
  EXPECT_EQ(image.read(kMarker), Variant(int16_t{1}));
  // 400 + 100 ms completes the first 500 ms interval; time left over from one advance counts
  // towards the next.
  sim->advance(100);
  EXPECT_EQ(image.read(kMarker), Variant(int16_t{0}));
}

TEST_F(SimulatorTest, InjectedFaultShowsStateTwoWithItsNumber) {
  for (const FaultInfo& f : faultTable()) {
    SCOPED_TRACE(f.name);
    image = ProcessImage();
    declare(2, kExtruder);
    sim = std::make_unique<Simulator>(image, std::vector<Machine>{{kBez, 2}}, 5);
    // The zones must be hot before the fault, or the cooling checked below would prove nothing.
    sim->advance(10 * 60'000);
    // Machine and zone both count from 1, then comes the fault number.
    ASSERT_TRUE(sim->injectFault(1, 1, f.number));
    sim->advance(500);
    EXPECT_EQ(state(1), State::Fault);
    EXPECT_EQ(CInt(live(1).at(0)), f.number);
    EXPECT_EQ(state(2), State::On) << "the other zone goes on";
    EXPECT_EQ(CInt(live(2).at(0)), 0);

    sim->advance(3 * 60'000);
    // Taken from zone and not from the live array, because a broken sensor publishes 0 whatever
    // the real temperature is.
    double t = sim->zone(1, 1).temperature;
    EXPECT_LT(t, 170) << "no heat reaches a faulty zone";
    if (f.number == Fault::SensorBreak) {
      EXPECT_EQ(actual(1), 0);
    } else if (f.number == Fault::HeaterFailure) {
      // The measured value falls below the set-point, so the controller drives its output to the
      // limit although no heat results.
      EXPECT_EQ(CInt(live(1).at(5)), 100) << "the controller still tries";
    } else if (f.number == Fault::OverTemperature) {
      EXPECT_EQ(CInt(live(1).at(5)), 0);
    }

    ASSERT_TRUE(sim->clearFault(1, 1));
    sim->advance(10 * 60'000);
    EXPECT_EQ(state(1), State::On);
    EXPECT_EQ(CInt(live(1).at(0)), 0);
    // Ten minutes are enough to heat up again from below 170.
    EXPECT_NEAR(actual(1), 200, 5);
  }
}

TEST_F(SimulatorTest, FaultsOutsideTheTableOrZonesAreRefused) {
  declare(2, kExtruder);
  sim = std::make_unique<Simulator>(image, std::vector<Machine>{{kBez, 2}}, 5);
  EXPECT_FALSE(sim->injectFault(1, 1, 0));
  EXPECT_FALSE(sim->injectFault(1, 1, 99));
  // The image holds one machine with two zones, so zone 3, machine 2 and machine 0 do not exist.
  // These calls answer false and change nothing.
  EXPECT_FALSE(sim->injectFault(1, 3, Fault::SensorBreak));
  EXPECT_FALSE(sim->injectFault(2, 1, Fault::SensorBreak));
  EXPECT_FALSE(sim->injectFault(0, 1, Fault::SensorBreak));
  EXPECT_FALSE(sim->clearFault(1, 0));
  // Unlike the fault calls, zone has no value to return for a missing zone, so it throws.
  EXPECT_THROW(sim->zone(1, 3), RuntimeError);
  sim->advance(500);
  EXPECT_EQ(state(1), State::On);
}

TEST_F(SimulatorTest, ZoneWithoutSetPointOrSwitchedOffStaysCold) {
  declare(2, kExtruder);
  // Written before the simulator is built, so no marker is needed: the set-points found at the
  // start are taken as they are.
  image.write(setPointVar(1), setPointArray({0, 10, 10, 8, 60, 0}));
  sim = std::make_unique<Simulator>(image, std::vector<Machine>{{kBez, 2}}, 5);
  sim->setZoneEnabled(1, 2, false);
  sim->advance(5 * 60'000);
  for (int z : {1, 2}) {
    SCOPED_TRACE(z);
    EXPECT_EQ(state(z), State::Off);
    EXPECT_EQ(CInt(live(z).at(5)), 0);
    EXPECT_NEAR(actual(z), Simulator::kAmbient, 1);
  }
  sim->setZoneEnabled(1, 2, true);
  sim->advance(500);
  EXPECT_EQ(state(2), State::On);
}

TEST_F(SimulatorTest, SameSeedSameValuesWhateverTheStepping) {
  declare(3, kExtruder);
  // Copied before either simulator exists, so both start from identical variables.
  ProcessImage other = image;
  Simulator a(image, {{kBez, 3}}, 42);
  Simulator b(other, {{kBez, 3}}, 42);
  a.advance(90'000);
  // Each pair of calls adds 493 + 7 = 500 ms, and 360 calls make 180 pairs, or 90,000 ms.
  for (int i = 0; i < 90'000 / 250; ++i) b.advance(i % 2 ? 7 : 493);  // same total, odd chunks
  for (int z = 1; z <= 3; ++z) {
    SCOPED_TRACE(z);
    EXPECT_EQ(image.read(liveVar(z)), other.read(liveVar(z)));
    // Compared exactly, without a tolerance: the calculation must not depend on how the time is
    // cut up.
    EXPECT_EQ(a.zone(1, z).temperature, b.zone(1, z).temperature);
  }

  ProcessImage third = other;
  Simulator c(third, {{kBez, 3}}, 43);
  c.advance(90'000);
  EXPECT_NE(a.zone(1, 1).temperature, c.zone(1, 1).temperature) << "the seed drives the noise";
}

// Random faults come at about the rate asked for, clear themselves, follow the seed, and leave
// the noise of the machine as it is.
TEST_F(SimulatorTest, RandomFaultsAtTheirRateFromTheSeed) {
  declare(24, kExtruder);
  ProcessImage quiet = image;
  ProcessImage twin = image;
  Simulator a(image, {{kBez, 24}}, 5);
  Simulator b(twin, {{kBez, 24}}, 5);
  Simulator none(quiet, {{kBez, 24}}, 5);
  a.setFaultRate(60);  // one a minute over the 24 zones
  b.setFaultRate(60);
  int raised = 0, cleared = 0;
  // 25 entries let the zone number 1 to 24 serve as index; entry 0 stays unused.
  std::vector<int16_t> was(25, Fault::None);
  for (int n = 0; n < 2 * 3600; ++n) {  // an hour in publication steps
    a.advance(500);
    b.advance(500);
    none.advance(500);
    for (int z = 1; z <= 24; ++z) {
      int16_t f = a.zone(1, z).fault;
      // Counts changes, not steps: leaving None is a fault raised, returning to None is one
      // cleared.
      if (f != was[z]) (f == Fault::None ? cleared : raised)++;
      was[z] = f;
      ASSERT_EQ(f, b.zone(1, z).fault) << "same seed, same faults";
      ASSERT_EQ(none.zone(1, z).fault, Fault::None) << "no rate, no faults";
    }
  }
  // 60 faults are expected in the hour; the draws are random, so the count may lie between 40 and
  // 80.
  EXPECT_GE(raised, 40);
  EXPECT_LE(raised, 80);
  // Up to six faults may still be waiting to clear when the hour ends.
  EXPECT_GE(cleared, raised - 6);
  a.setFaultRate(0);
  // Rate 0 stops new faults while running ones still clear; 181 s is just past their limit of
  // three minutes.
  a.advance(181'000);
  for (int z = 1; z <= 24; ++z) EXPECT_EQ(a.zone(1, z).fault, Fault::None) << "each clears itself within 3 min";
  // The fault draws have a generator of their own: a zone that never faulted in both runs
  // measured the same.
  for (int z = 1; z <= 24; ++z)
    if (a.zone(1, z).fault == Fault::None && a.zone(1, z).measured > 100) {
      SCOPED_TRACE(z);
      EXPECT_NEAR(a.zone(1, z).measured, none.zone(1, z).measured, 30);
    }
  // An injected (training) fault stays until it is cleared.
  Simulator c(quiet, {{kBez, 24}}, 5);
  c.setFaultRate(0);
  ASSERT_TRUE(c.injectFault(1, 7, Fault::HeaterFailure));
  // Ten minutes is far beyond the time in which a random fault would have cleared itself.
  c.advance(600'000);
  EXPECT_EQ(c.zone(1, 7).fault, Fault::HeaterFailure);
  c.clearFault(1, 7);
  c.advance(500);
  EXPECT_EQ(c.zone(1, 7).state, State::On);
}

TEST_F(SimulatorTest, PublishesEveryFiveHundredMilliseconds) {
  declare(2, kExtruder);
  int writes = 0;
  // Set before the simulator is built, so that the writes made during construction are counted
  // too.
  image.onWrite = [&](const std::string& name, const Variant&) {
    if (name.find("_heiz_l_") != std::string::npos) ++writes;
  };
  sim = std::make_unique<Simulator>(image, std::vector<Machine>{{kBez, 2}}, 1);
  EXPECT_EQ(writes, 2) << "first values at time 0";
  sim->advance(499);
  EXPECT_EQ(writes, 2);
  sim->advance(1);
  EXPECT_EQ(writes, 4);
  sim->advance(10'000);
  // Twenty more publications of two zones add 40 to the 4 so far.
  EXPECT_EQ(writes, 44);
  EXPECT_EQ(sim->now(), 10'500);
}

TEST_F(SimulatorTest, MissingVariablesAreCountedNotThrown) {
  declare(1, kExtruder);
  image.write(setPointVar(1), Variant(std::vector<Variant>{200.0, 10.0}));  // too short
  // Two kinds of trouble at once: a set-point array with two elements instead of six, and a
  // machine with no variables at all.
  sim = std::make_unique<Simulator>(image, std::vector<Machine>{{kBez, 1}, {"GONE", 24}}, 1);
  EXPECT_GT(sim->variableErrors(), 0);
  int64_t before = sim->variableErrors();
  EXPECT_NO_THROW(sim->advance(1000));
  // The errors are counted again as time goes on, not just once at the start.
  EXPECT_GT(sim->variableErrors(), before);
  EXPECT_EQ(state(1), State::Off) << "no set-point taken, the zone stays off";
}

TEST(ConfiguredMachines, ReadsCountAndDesignations) {
  ProcessImage image;
  image.declare("parameter<.maschinenanzahl>", Variant(int16_t{3}));
  image.declare("parameter<.maschinenbez_1>", Variant("EX1"));
  image.declare("parameter<.maschinenbez_3>", Variant("HR3"));  // 2 is missing: skipped
  auto machines = configuredMachines(image);
  ASSERT_EQ(machines.size(), 2u);
  EXPECT_EQ(machines[0].designation, "EX1");
  // The list closes the gap, so the third designation stands at index 1; an index is not the
  // machine number in the variable name.
  EXPECT_EQ(machines[1].designation, "HR3");
  EXPECT_EQ(machines[1].zones, 24);

  ProcessImage empty;
  EXPECT_TRUE(configuredMachines(empty).empty());
}

TEST(FaultTable, NamesAndNumbersFindTheirFault) {
  EXPECT_EQ(faultByName("sensor-break"), Fault::SensorBreak);
  // A number written as text is accepted as well as a name.
  EXPECT_EQ(faultByName("2"), Fault::HeaterFailure);
  EXPECT_EQ(faultByName("over-temperature"), Fault::OverTemperature);
  EXPECT_FALSE(faultByName("4").has_value());
  EXPECT_FALSE(faultByName("").has_value());
}

}  // namespace
