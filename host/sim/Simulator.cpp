// The simulated machine: thermal model and PID controller per zone, on a simulated clock.
#include "host/sim/Simulator.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "host/io/SetPointRef.h"
#include "platform/basic/Convert.h"
#include "platform/basic/RuntimeError.h"

namespace tavrel::sim {

namespace {

using io::markerVariable;
using io::zoneVariable;

// splitmix64: small, fast and the same on every platform, unlike the standard distributions.
uint64_t nextRandom(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double uniform(uint64_t& state) {  // [0, 1)
  // The shift keeps 53 bits, as many as a double holds exactly, so the largest result is 1 - 2^-53
  // and never rounds up to 1. The index draws in randomFaults rely on that.
  return static_cast<double>(nextRandom(state) >> 11) * 0x1.0p-53;
}

constexpr double kNoiseAmplitude = 0.15;  // K, triangular
constexpr double kDerivativeFilter = 2.0;  // s, keeps the noise out of the D term

}  // namespace

const std::vector<FaultInfo>& faultTable() {
  static const std::vector<FaultInfo> table{
      {Fault::SensorBreak, "sensor-break"},
      {Fault::HeaterFailure, "heater-failure"},
      {Fault::OverTemperature, "over-temperature"},
  };
  return table;
}

// The match is exact: "sensor-break" and "1" are found, "01" is not, and neither is "0", since no
// fault has no row in the table.
std::optional<int16_t> faultByName(const std::string& nameOrNumber) {
  for (const FaultInfo& f : faultTable()) {
    if (nameOrNumber == f.name || nameOrNumber == std::to_string(f.number)) return f.number;
  }
  return std::nullopt;
}

std::vector<Machine> configuredMachines(VariableService& vars) {
  std::vector<Machine> machines;
  int count = 0;
  try {
    count = CInt(vars.read("parameter<.maschinenanzahl>"));
  } catch (const std::exception&) {
    return machines;
  }
  // Skipped machines leave no gap: if only designations 1 and 3 can be read, machine 3 becomes the
  // second entry and is addressed as machine 2 in the simulator.
  for (int n = 1; n <= count && n <= 99; ++n) {
    try {
      std::string bez = CStr(vars.read("parameter<.maschinenbez_" + std::to_string(n) + ">"));
      if (!bez.empty()) machines.push_back(Machine{bez, 24});
    } catch (const std::exception&) {
      // A machine without a readable designation has no zone variables to serve.
    }
  }
  return machines;
}

// The zone spread and the measurement noise draw from the same generator, so a change in the
// number or order of draws here shifts all later noise for a given seed.
Simulator::Simulator(VariableService& vars, std::vector<Machine> machines, uint32_t seed)
    : m_vars(vars), m_machines(std::move(machines)), m_rng(seed), m_faultRng(seed ^ 0x5EEDFA17u) {
  for (Machine& m : m_machines) m.zones = std::clamp(m.zones, 0, 24);
  m_zones.resize(m_machines.size());
  for (size_t mi = 0; mi < m_machines.size(); ++mi) {
    m_zones[mi].resize(static_cast<size_t>(m_machines[mi].zones));
    for (Zone& z : m_zones[mi]) {
      // No two zones are quite alike: spread gain and time constant a little.
      z.gain = 400.0 * (0.9 + 0.2 * uniform(m_rng));
      // The gain falls between 360 and 440 K and the time constant between 76.5 and 103.5 s.
      z.tau = 90.0 * (0.85 + 0.3 * uniform(m_rng));
    }
    takeSetPoints(mi);
  }
  // Set-points were taken above, so the first live values already show the right on or off state.
  publish();
}

Simulator::Zone* Simulator::find(int machine, int zone) {
  if (machine < 1 || machine > static_cast<int>(m_zones.size())) return nullptr;
  auto& zones = m_zones[static_cast<size_t>(machine - 1)];
  if (zone < 1 || zone > static_cast<int>(zones.size())) return nullptr;
  return &zones[static_cast<size_t>(zone - 1)];
}

// The cast lets both overloads share one range check; the other find changes nothing itself.
const Simulator::Zone* Simulator::find(int machine, int zone) const {
  return const_cast<Simulator*>(this)->find(machine, zone);
}

bool Simulator::injectFault(int machine, int zone, int16_t faultNumber) {
  Zone* z = find(machine, zone);
  bool known = std::any_of(faultTable().begin(), faultTable().end(),
                           [&](const FaultInfo& f) { return f.number == faultNumber; });
  if (!z || !known) return false;
  z->fault = faultNumber;
  // Zero also cancels the expiry of a random fault that this one replaces, so it stays until
  // clearFault.
  z->clearAt = 0;
  return true;
}

void Simulator::setFaultRate(double perHour) { m_faultRate = std::isfinite(perHour) ? std::max(0.0, perHour) : 0.0; }

// Runs once per publish period. Expired faults are cleared first, even at rate 0, so faults still
// running when the rate is switched off end on time.
void Simulator::randomFaults() {
  for (size_t mi = 0; mi < m_zones.size(); ++mi)
    for (Zone& z : m_zones[mi])
      if (z.clearAt && m_now >= z.clearAt) clearFault(static_cast<int>(mi) + 1, static_cast<int>(&z - m_zones[mi].data()) + 1);
  if (m_faultRate <= 0) return;
  // The hourly rate becomes a chance per period: 72 faults an hour give 72 * 500 / 3,600,000 =
  // 0.01.
  double chance = m_faultRate * static_cast<double>(kPublishPeriodMs) / 3'600'000.0;
  if (uniform(m_faultRng) >= chance) return;
  size_t total = 0;
  for (const auto& zones : m_zones) total += zones.size();
  if (total == 0) return;
  size_t pick = static_cast<size_t>(uniform(m_faultRng) * static_cast<double>(total));
  const auto& faults = faultTable();
  int16_t number = faults[static_cast<size_t>(uniform(m_faultRng) * static_cast<double>(faults.size()))].number;
  // From 20 s to just under 180 s, in ms of simulated time.
  int64_t lasts = 20'000 + static_cast<int64_t>(uniform(m_faultRng) * 160'000);
  // The pick counts through the zones of all machines in a row. With two machines of 24 zones, 30
  // passes the first, becomes 6 and lands on zone 7 of the second.
  for (size_t mi = 0; mi < m_zones.size(); pick -= m_zones[mi].size(), ++mi) {
    if (pick >= m_zones[mi].size()) continue;
    Zone& z = m_zones[mi][pick];
    if (z.fault != Fault::None) return;  // already faulted: this draw is lost
    z.fault = number;
    z.clearAt = m_now + lasts;
    return;
  }
}

// Ends injected and random faults alike. The controller is reset even if the zone had no fault.
bool Simulator::clearFault(int machine, int zone) {
  Zone* z = find(machine, zone);
  if (!z) return false;
  z->fault = Fault::None;
  z->clearAt = 0;
  z->integral = 0;  // restart the controller as after power-up
  z->derivative = 0;
  z->lastMeasured = z->temperature;
  return true;
}

bool Simulator::setZoneEnabled(int machine, int zone, bool enabled) {
  Zone* z = find(machine, zone);
  if (!z) return false;
  z->enabled = enabled;
  return true;
}

// The state is derived on each call and not stored, so a new fault or a switched-off zone shows
// here at once.
ZoneStatus Simulator::zone(int machine, int zone) const {
  const Zone* z = find(machine, zone);
  if (!z) raise(Err::SubscriptOutOfRange, "Simulator");
  ZoneStatus s;
  s.temperature = z->temperature;
  s.measured = z->measured;
  s.output = z->output;
  s.fault = z->fault;
  // A fault outranks off: a disabled zone with a fault still reports the fault.
  s.state = z->fault != Fault::None            ? State::Fault
            : (!z->enabled || z->setPoint <= 0) ? State::Off
                                                : State::On;
  s.setPoint = z->setPoint;
  s.lowerTolerance = z->lowerTolerance;
  s.upperTolerance = z->upperTolerance;
  return s;
}

void Simulator::takeSetPoints(size_t mi) {
  const std::string& bez = m_machines[mi].designation;
  for (size_t zi = 0; zi < m_zones[mi].size(); ++zi) {
    try {
      Variant a = m_vars.read(zoneVariable(bez, "_heiz_s_", static_cast<int>(zi) + 1));
      double v[6];
      // All six elements are converted before the zone is touched, so an array that fails halfway
      // leaves no mix of old and new values.
      for (int e = 0; e < 6; ++e) v[e] = CDbl(a.at(e));  // raises on a short or mistyped array
      Zone& z = m_zones[mi][zi];
      z.setPoint = v[0];
      z.lowerTolerance = v[1];
      z.upperTolerance = v[2];
      // A negative gain would turn the control around and heat a zone that is already too hot.
      z.p = std::max(0.0, v[3]);
      z.i = std::max(0.0, v[4]);
      z.d = std::max(0.0, v[5]);
    } catch (const std::exception&) {
      ++m_variableErrors;  // the zone keeps working with what it had
    }
  }
}

double Simulator::noise() {
  // Two uniform draws add up to a triangular spread around 1; less 1 and scaled, the noise lies
  // within 0.15 K of zero.
  return kNoiseAmplitude * (uniform(m_rng) + uniform(m_rng) - 1.0);
}

// Advances each zone by dt seconds: controller first, then the model with the resulting power. The
// controller sees the noisy reading, not the model's true temperature.
void Simulator::step(double dt) {
  for (auto& zones : m_zones) {
    for (Zone& z : zones) {
      double measured = z.temperature + noise();
      bool controlling = z.enabled && z.setPoint > 0 && z.fault != Fault::SensorBreak &&
                         z.fault != Fault::OverTemperature;
      if (!controlling) {
        z.output = 0;
        // Cleared on each step while the zone is off, so that it does not restart with an integral
        // from earlier.
        z.integral = 0;
        z.derivative = 0;
      } else {
        double error = z.setPoint - measured;
        double rate = (measured - z.lastMeasured) / dt;
        // First-order low-pass: with dt = 0.1 s each step moves about 0.1 / 2.1 = 4.8 % of the way
        // to the new rate.
        z.derivative += dt / (kDerivativeFilter + dt) * (rate - z.derivative);
        double proportional = z.p * error;
        double derivative = -z.p * z.d * z.derivative;  // on the measurement: no kick on a new set-point
        double integral = z.integral;
        // With P = 5, I = 50 s and a steady error of 2 K, each 0.1 s step adds 0.02 %. After 50 s
        // that makes 10 %, as much as the proportional part.
        if (z.i > 0) integral += z.p * error * dt / z.i;
        double u = proportional + integral + derivative;
        // Anti-windup: integrate only while the output is not pushed further into a limit.
        bool windingUp = (u > 100 && error > 0) || (u < 0 && error < 0);
        if (!windingUp) z.integral = std::clamp(integral, 0.0, 100.0);
        if (z.i <= 0) z.integral = 0;
        // Computed anew instead of using u, because the integral may have been held or clamped.
        z.output = std::clamp(proportional + z.integral + derivative, 0.0, 100.0);
      }
      z.lastMeasured = measured;
      // The controller goes on and its output is still published; only the model gets no heat.
      double power = z.fault == Fault::HeaterFailure ? 0.0 : z.output;
      // Explicit Euler step, stable because dt is far below tau. At 50 % output and a gain of 400
      // K the zone settles at 20 + 200 = 220 °C.
      z.temperature += dt * (z.gain * power / 100.0 - (z.temperature - kAmbient)) / z.tau;
      if (z.fault == Fault::SensorBreak) {
        // Only the shown value drops to 0; the model keeps the true temperature and cools on from
        // it.
        z.measured = 0;
      } else {
        z.measured = std::round(measured * 10.0) / 10.0;
      }
    }
  }
}

// Takes changed set-points before writing the live values, so both belong together in one
// publication. Failures are counted and passed over, so one missing variable does not keep the
// other zones from being written.
void Simulator::publish() {
  for (size_t mi = 0; mi < m_machines.size(); ++mi) {
    const std::string& bez = m_machines[mi].designation;
    try {
      Variant marker = m_vars.read(markerVariable(bez));
      // A marker that is not numeric counts as no change.
      if (marker.isNumeric() && CDbl(marker) != 0) {
        takeSetPoints(mi);
        m_vars.write(markerVariable(bez), Variant(int16_t{0}));
      }
    } catch (const std::exception&) {
      ++m_variableErrors;
    }
    for (size_t zi = 0; zi < m_zones[mi].size(); ++zi) {
      int zone = static_cast<int>(zi) + 1;
      ZoneStatus s = this->zone(static_cast<int>(mi) + 1, zone);
      std::vector<Variant> live{
          Variant(s.fault),
          Variant(s.state),
          Variant(int16_t{0}),
          Variant(int16_t{0}),
          Variant(s.measured),
          Variant(static_cast<int16_t>(std::lround(s.output))),
      };
      try {
        m_vars.write(zoneVariable(bez, "_heiz_l_", zone), Variant(std::move(live)));
      } catch (const std::exception&) {
        ++m_variableErrors;
      }
    }
  }
}

// Time that does not fill a step is carried over: two calls of 250 ms run 2 and then 3 steps, and
// publish once, like one call of 500 ms.
void Simulator::advance(int64_t ms) {
  if (ms <= 0) return;
  m_now += ms;
  m_sinceStep += ms;
  while (m_sinceStep >= kStepMs) {
    m_sinceStep -= kStepMs;
    step(kStepMs / 1000.0);
    m_sincePublish += kStepMs;
    if (m_sincePublish >= kPublishPeriodMs) {
      m_sincePublish -= kPublishPeriodMs;
      // Comes before publish, so a fault that begins or expires now shows in this publication.
      randomFaults();
      publish();
    }
  }
}

}  // namespace tavrel::sim
