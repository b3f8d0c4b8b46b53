// A process connection's wire side: one machine's controller behind Modbus TCP or MQTT.
// A link runs on a thread of its own; it reports readings and write outcomes through the
// callbacks (called on that thread), and takes write batches from any thread.
//
// Every zone value the link reports carries its quality, and every zone it was asked to
// write gets exactly one first outcome: confirmed, refused or unconfirmed. An unconfirmed
// write is followed later by applied-late or failed, from the link (which may know the
// controller's own answer) or from ProcessIo (which watches the readings).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/io/Reason.h"
#include "host/io/RegisterMap.h"

namespace tavrel::io {

using SetPointValues = std::array<double, kSetPointFields>;

// What a zone's values are worth now, best first.
enum class Quality {
  Live,          // read from the controller within its maximum age
  Stale,         // the last values the controller gave, older than its maximum age
  Invalid,       // the controller sent something that cannot be so (bad form, out of range)
  NoConnection,  // nothing from the controller
  NotMapped,     // the controller has no such zone
};
const char* qualityName(Quality q);

struct ZoneReading {
  Quality quality = Quality::NoConnection;
  LiveValues live;            // live.problem: why the values are invalid
  std::optional<SetPointValues> setPoints;  // the controller's set-points, when delivered
  bool operator==(const ZoneReading& o) const {
    auto same = [](double a, double b) { return a == b || (a != a && b != b); };
    return quality == o.quality && live.fault == o.live.fault && live.state == o.live.state &&
           same(live.actual, o.live.actual) && same(live.output, o.live.output) && live.problem == o.live.problem &&
           setPoints == o.setPoints;
  }
};

// What the machine looks like now. Not connected: zones is empty and reason says why.
struct Reading {
  bool connected = false;
  Reason reason;
  std::vector<ZoneReading> zones;  // index zone - 1
  bool operator==(const Reading& o) const {
    return connected == o.connected && reason == o.reason && zones == o.zones;
  }
};

struct ZoneWrite {
  int zone = 0;
  SetPointValues values{};
};

// The zones of one accept; the link writes each zone, then the change marker, then reads
// every zone back.
struct WriteBatch {
  uint64_t id = 0;
  std::vector<ZoneWrite> zones;
};

enum class Outcome {
  Confirmed,    // the machine shows the values (read back or echoed within their resolution)
  Refused,      // nothing was sent, or what was sent is withdrawn and can never land
  Unconfirmed,  // it may still land; applied-late or failed follows
  AppliedLate,  // after unconfirmed: the machine shows the values now
  Failed,       // after unconfirmed: the machine shows other values, and the write can no longer land
};
const char* outcomeName(Outcome o);

struct WriteOutcome {
  uint64_t batch = 0;
  int zone = 0;
  Outcome outcome = Outcome::Refused;
  Reason reason;                           // why it is not confirmed
  std::optional<SetPointValues> readBack;  // what the controller holds now, when known
  // Unconfirmed only: a reading taken after this time shows the write's final fate, so
  // ProcessIo may call it failed when such a reading shows other values. Unset: the link
  // reports applied-late or failed itself.
  std::optional<std::chrono::steady_clock::time_point> settledAfter = std::nullopt;
};

// Whether a value the controller gives back is the one written: within half a unit of the
// written value's last decimal (at least 0.05) or float32 precision, whichever is wider, so
// that 200.1 echoed as 200.10000610351562 counts and 200.2 does not.
bool sameSetPoint(double written, double shown);
bool sameSetPoints(const SetPointValues& written, const SetPointValues& shown);

// What a link can tell about its traffic, for the connection diagnostics.
struct LinkDiagnostics {
  bool known = false;     // the link keeps these figures
  bool messages = false;  // MQTT's figures (messages and commands), not Modbus's requests
  // Modbus: a request until its answer; MQTT: a command until the controller confirmed it.
  double roundTripP50Ms = 0, roundTripP99Ms = 0;
  int roundTrips = 0;  // how many the percentiles are of
  // The last minute. Modbus: requests and the failed ones among them.
  int requestsPerMinute = 0, errorsPerMinute = 0;
  // MQTT: messages from the controller, commands sent, confirmed in time, and not confirmed
  // in time (withdrawn, failed, or the publish refused).
  int messagesPerMinute = 0, commandsPerMinute = 0, confirmedPerMinute = 0, notConfirmedPerMinute = 0;
  Reason lastError;         // empty when none yet
  int64_t lastErrorAt = 0;  // ms since the epoch
  int64_t lastGood = 0;     // the last good poll (Modbus) or message (MQTT), ms since the epoch; 0: never
};

class Link {
 public:
  struct Events {
    std::function<void(Reading)> reading;
    std::function<void(WriteOutcome)> written;
  };
  virtual ~Link() = default;
  virtual void start(Events events) = 0;
  virtual void stop() = 0;  // joins the thread; no callback runs afterwards
  virtual void submit(WriteBatch batch) = 0;
  virtual LinkDiagnostics diagnostics() const { return {}; }  // any thread
};

}  // namespace tavrel::io
