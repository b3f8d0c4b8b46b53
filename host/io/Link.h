// A process connection's wire side: one machine's controller behind Modbus TCP or MQTT.
// A link runs on a thread of its own; it reports readings and write outcomes through the
// callbacks (called on that thread), and takes write batches from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/io/RegisterMap.h"

namespace tavrel::io {

using SetPointValues = std::array<double, kSetPointFields>;

struct ZoneReading {
  bool present = false;       // the machine delivered this zone's live values
  LiveValues live;            // live.problem: bad data, the zone is shown invalid
  std::optional<SetPointValues> setPoints;  // the controller's set-points, when delivered
  bool operator==(const ZoneReading& o) const {
    return present == o.present && live.fault == o.live.fault && live.state == o.live.state &&
           (live.actual == o.live.actual || (live.actual != live.actual && o.live.actual != o.live.actual)) &&
           (live.output == o.live.output || (live.output != live.output && o.live.output != o.live.output)) &&
           live.problem == o.live.problem && setPoints == o.setPoints;
  }
};

// What the machine looks like now. Not connected: zones is empty and reason says why.
struct Reading {
  bool connected = false;
  std::string reason;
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

struct WriteOutcome {
  uint64_t batch = 0;
  int zone = 0;
  bool ok = false;
  std::string reason;                  // why it failed
  std::optional<SetPointValues> readBack;  // what the controller holds now, when known
};

// What a link can tell about its requests, for the connection diagnostics.
struct LinkDiagnostics {
  bool known = false;          // the link keeps these figures
  double roundTripP50Ms = 0, roundTripP99Ms = 0;
  int requestsPerMinute = 0, errorsPerMinute = 0;
  std::string lastError;       // in words, empty when none yet
  int64_t lastErrorAt = 0;     // ms since the epoch
  int64_t lastGoodPoll = 0;    // ms since the epoch, 0: never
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
