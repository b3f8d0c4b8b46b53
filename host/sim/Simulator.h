// The simulated machine: a soft temperature controller for every heating zone of every
// configured machine, the embedded default process behind the panel.
//
// Per zone a first-order thermal model (heater power against loss to ambient, a little
// measurement noise from a seeded generator) and a PID controller. The simulator talks to
// the process only through the variable service, as the real controller would:
//   - "Ch1.<BEZ>_T_heizung<.m<BEZ>_heiz_s_<n>>"  set-point array, read when the machine's
//       change marker is 1 (and once at start): 0 set-point, 1 lower tolerance (a positive
//       deviation), 2 upper tolerance, 3 P (output % per kelvin of error), 4 I (reset time
//       in seconds, 0 = no integral action), 5 D (derivative time in seconds, 0 = none);
//       a set-point of 0 or below switches the zone off.
//   - "Ch1.<BEZ>_T_heizung<.m<BEZ>_heizaend>"    change marker; the simulator writes 0 back
//       (Integer) once it has taken the new set-points.
//   - "Ch1.<BEZ>_T_heizung<.m<BEZ>_heiz_l_<n>>"  live-value array, written every 500 ms of
//       simulated time: 0 fault number (Integer), 1 state (Integer: 0 off, 1 on, 2 fault),
//       2 and 3 spare (Integer 0), 4 actual temperature (Double, one decimal), 5 controller
//       output in % (Integer, 0..100).
//
// Time is simulated: nothing moves until advance(ms) is called, and the same seed and the
// same calls give the same values, so that tests run minutes of machine time in
// milliseconds. The simulator is not thread-safe: drive it from the thread that owns the
// variable service (the host's UI loop), e.g.
//   Simulator sim(image, configuredMachines(image), seed);  ...  sim.advance(500);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/VariableService.h"

namespace tavrel::sim {

// One machine the simulator serves: its designation (letters and digits, part of every zone
// variable name) and its number of zones (1..24).
struct Machine {
  std::string designation;
  int zones = 24;
};

// The machines the runtime is configured for: "parameter<.maschinenanzahl>" machines with
// their designations "parameter<.maschinenbez_<n>>", 24 zones each. A machine whose
// designation cannot be read is skipped.
std::vector<Machine> configuredMachines(VariableService& vars);

// Fault numbers; the panel shows fault n with language text n + 19 of its group.
namespace Fault {
inline constexpr int16_t None = 0;
inline constexpr int16_t SensorBreak = 1;      // reading lost: output 0, actual shows 0
inline constexpr int16_t HeaterFailure = 2;    // heater circuit open: no power reaches the zone
inline constexpr int16_t OverTemperature = 3;  // heater switched off until the fault is cleared
}  // namespace Fault

struct FaultInfo {
  int16_t number;
  const char* name;  // English name, for logs and host commands ("sensor-break", ...)
};
// Every fault the simulator knows, in number order.
const std::vector<FaultInfo>& faultTable();
// The fault of a name from faultTable() or its number as text; nothing when unknown.
std::optional<int16_t> faultByName(const std::string& nameOrNumber);

namespace State {
inline constexpr int16_t Off = 0;
inline constexpr int16_t On = 1;
inline constexpr int16_t Fault = 2;
}  // namespace State

// What one zone is doing now (for tests, logs and host commands).
struct ZoneStatus {
  double temperature = 0;  // true temperature of the model, °C
  double measured = 0;     // actual value as last measured, one decimal (what is published)
  double output = 0;       // controller output, 0..100 %
  int16_t state = State::Off;
  int16_t fault = Fault::None;
  double setPoint = 0;     // the set-point the controller works with
  double lowerTolerance = 0, upperTolerance = 0;
};

class Simulator {
 public:
  static constexpr int64_t kPublishPeriodMs = 500;  // live values and change marker
  static constexpr int64_t kStepMs = 100;           // integration step of model and controller
  static constexpr double kAmbient = 20.0;          // °C

  // Takes every machine's set-points once and publishes the first live values at time 0.
  // Zones start at ambient temperature. Missing variables are skipped and counted.
  Simulator(VariableService& vars, std::vector<Machine> machines, uint32_t seed = 1);

  // Runs ms of simulated time (ms >= 0): model and controller every kStepMs, change marker and
  // live values every kPublishPeriodMs (at multiples of it, counted from construction).
  void advance(int64_t ms);
  int64_t now() const { return m_now; }

  // machine: 1-based index into the machines given; zone: 1..zones. False when out of range
  // or the fault number is not in faultTable(). The state shows at the next publication.
  bool injectFault(int machine, int zone, int16_t faultNumber);
  bool clearFault(int machine, int zone);
  // Random faults, as a real machine has now and then: on average perHour faults an hour over
  // all zones of all machines (0: none, the default), each clearing itself after 20 s to 3 min.
  // Drawn from a generator of their own, seeded from the seed, so the noise stays the same.
  void setFaultRate(double perHour);
  double faultRate() const { return m_faultRate; }
  // Switches a zone on or off by hand (off: output 0, state 0), whatever its set-point.
  bool setZoneEnabled(int machine, int zone, bool enabled);

  ZoneStatus zone(int machine, int zone) const;  // raises Subscript out of range when outside
  const std::vector<Machine>& machines() const { return m_machines; }

  // Variable reads or writes that failed (missing or mistyped variables), since construction.
  int64_t variableErrors() const { return m_variableErrors; }

 private:
  struct Zone {
    // thermal model (per-zone spread from the seed)
    double temperature = kAmbient;
    double gain = 400;   // K above ambient at 100 % output, steady state
    double tau = 90;     // s
    // controller, with the values last taken from the set-point array
    double setPoint = 0, lowerTolerance = 0, upperTolerance = 0, p = 0, i = 0, d = 0;
    double integral = 0;  // % of output
    double lastMeasured = kAmbient;
    double derivative = 0;  // filtered rate of the measured value, K/s
    double output = 0;
    double measured = kAmbient;  // last published actual value
    bool enabled = true;
    int16_t fault = Fault::None;
    int64_t clearAt = 0;  // a random fault clears itself then; 0: stays until cleared
  };
  Zone* find(int machine, int zone);
  const Zone* find(int machine, int zone) const;
  void takeSetPoints(size_t machine);
  void step(double dt);
  void publish();
  double noise();
  void randomFaults();

  VariableService& m_vars;
  std::vector<Machine> m_machines;
  std::vector<std::vector<Zone>> m_zones;  // [machine][zone - 1]
  uint64_t m_rng;
  int64_t m_now = 0;
  int64_t m_sinceStep = 0;
  int64_t m_sincePublish = 0;
  int64_t m_variableErrors = 0;
  double m_faultRate = 0;
  uint64_t m_faultRng;
};

}  // namespace tavrel::sim
