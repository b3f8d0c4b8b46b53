// The variable service the panel sees: the process image, with the zone variables of every
// machine on a Modbus or MQTT connection kept from that connection.
//
// Each connected machine's links run on threads of their own and hand their readings to the
// UI thread through `post` (the host's message queue); everything here runs on the UI thread.
// A link's readings wait in a mailbox of one per machine: a newer reading replaces one not
// yet applied, so a flooding controller costs the UI thread one reading at a time.
// Per zone the live-value array shows what the machine said, or, when that is not live:
//   [80, 2, Empty, Empty, Empty, Empty]      no connection (fault text 99)
//   [81, 2, Empty, Empty, Empty, Empty]      invalid data from the machine (fault text 100)
//   [82, 2, 0, 0, actual, output]            the last values, stale (fault text 101)
//   [83, 2, Empty, Empty, Empty, Empty]      the controller has no such zone (fault text 102)
// so that the panel, unchanged, shows the zone in its fault state with that text. A set-point
// write while the machine is not connected, or to a zone it does not map, raises a run-time
// error and is not kept; an accepted write goes to the machine when the panel raises the
// change marker, and counts as done only once the machine shows it (see Link.h: outcomes).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/io/Config.h"
#include "host/io/Link.h"
#include "host/io/SetPointRef.h"
#include "platform/runtime/VariableService.h"

namespace tavrel::io {

inline constexpr int16_t kNoConnectionFault = 80;
inline constexpr int16_t kInvalidDataFault = 81;
inline constexpr int16_t kStaleFault = 82;
inline constexpr int16_t kNotMappedFault = 83;
// The run-time error of a set-point write refused because the machine is not connected.
inline constexpr int32_t kNotConnectedError = static_cast<int32_t>(0x80040220u);
// The run-time error of a set-point write to a zone the machine's controller does not map.
inline constexpr int32_t kNotMappedError = static_cast<int32_t>(0x80040221u);


struct MachineStatus {
  std::string designation;
  Kind kind = Kind::Sim;
  std::string connection;        // MachineConnection::describe()
  bool connected = true;
  Reason reason;                 // why not
  std::vector<int> invalidZones; // zones with bad data
  std::vector<Quality> zones;    // every zone's quality, index zone - 1 (24)
};

// A machine's connection for the service diagnostics: its state (with each zone's quality)
// since when, and the link's request figures.
struct ConnectionDiagnostics {
  MachineStatus status;
  int64_t since = 0;  // ms since the epoch of the last change between connected and not
  LinkDiagnostics link;
};

struct WriteResult {
  std::string designation;
  int zone = 0;
  Outcome outcome = Outcome::Refused;
  Reason reason;  // its English for the log and the audit trail, its code for the stations
  Variant before, requested, now;  // set-point arrays as the panel sees them
  uint64_t origin = 0;             // who wrote it (the host's session id)
};

// What a station's write of a set-point array must pass before it reaches the image or the
// machine: the host's write checks. It may change `value` (an element the station may not
// change keeps its old value); false: nothing is written.
class WriteGate {
 public:
  virtual ~WriteGate() = default;
  virtual bool admit(const SetPointRef& ref, const Variant& old, Variant& value) = 0;
};

class ProcessIo : public VariableService {
 public:
  using Post = std::function<void(std::function<void()>)>;
  // A link for a machine (the host makes real ones; tests may make their own).
  using LinkFactory = std::function<std::unique_ptr<Link>(const MachineConnection&)>;
  static std::unique_ptr<Link> makeLink(const MachineConnection& c);

  // Machines of kind sim are left to the simulator. Zone variables that the image lacks are
  // declared (so a connection file may name machines the variables file does not).
  ProcessIo(ProcessImage& image, std::map<std::string, MachineConnection> machines, Post post,
            LinkFactory factory = makeLink);
  ~ProcessIo() override;

  void start();
  void stop();

  Variant read(const std::string& name) override { return m_image.read(name); }
  int16_t write(const std::string& name, const Variant& value) override;

  // The variable is a zone set-point array or change marker of a connected machine.
  bool manages(const std::string& name) const;
  bool managesMachine(const std::string& designation) const { return m_machines.count(designation) != 0; }
  // False only for a managed machine that is not connected now.
  bool connected(const std::string& designation) const;
  // Why a zone's set-points cannot be edited now (empty: they can): a zone the controller
  // does not map.
  std::string editRefusal(const std::string& designation, int zone) const;
  Quality quality(const std::string& designation, int zone) const;
  std::vector<MachineStatus> status() const;
  std::vector<ConnectionDiagnostics> diagnostics() const;
  // Machines of kind sim (or not configured at all) from the configuration.
  const std::map<std::string, MachineConnection>& configuration() const { return m_config; }

  // Hooks, all called on the UI thread.
  std::function<void(const MachineStatus&)> onStatus;  // connection or validity changed
  std::function<void(const std::string& designation, const Reason& why)> onProblem;  // once per cause
  std::function<void(const WriteResult&)> onWritten;
  std::function<void(const std::string& designation)> onLive;  // new live values stored
  std::function<uint64_t()> origin;                            // who writes now
  // Every set-point write passes it first; null: nothing is checked.
  void setGate(WriteGate* gate) { m_gate = gate; }
  // A set-point's absolute limits (field 0..5), when known; a value the machine reports
  // outside them is invalid data.
  std::function<std::optional<std::pair<double, double>>(const std::string& designation, int zone, int field)>
      absoluteLimits;

 private:
  // A write that may still land: watched until the machine shows it or settles otherwise.
  struct Unresolved {
    uint64_t batch = 0;
    SetPointValues requested{};
    Variant before, requestedArray;
    uint64_t origin = 0;
    std::optional<std::chrono::steady_clock::time_point> settledAfter;
  };
  struct Zone {
    std::optional<SetPointValues> truth;  // the controller's set-points as last read
    std::optional<SetPointValues> waiting;  // written by the panel, waiting for the marker
    uint64_t inFlight = 0;                  // batch sent to the machine, not yet answered
    SetPointValues sent{};                  // what that batch asked for
    Variant before;
    uint64_t origin = 0;
    std::string problem;  // bad data now
    Quality quality = Quality::NoConnection;
    std::optional<Unresolved> unresolved;
  };
  struct Machine {
    MachineConnection config;
    std::unique_ptr<Link> link;
    bool connected = false;
    Reason reason = io::reason("not-yet");
    std::vector<Zone> zones;
    std::set<std::string> reported;
    bool everConnected = false;
    int mapped = 24;  // zones 1..mapped are the controller's
    int64_t since = 0;  // ms since the epoch of the last change between connected and not
  };
  // The newest reading of a link not yet applied; shared with the link's thread.
  struct Mailbox {
    std::mutex mutex;
    std::optional<Reading> reading;
    bool posted = false;
  };
  void apply(const std::string& bez, Reading r);
  void written(const std::string& bez, WriteOutcome o);
  void resolve(Machine& m, int zone, Outcome outcome, const Reason& reason);
  Reason rangeProblem(const std::string& bez, int zone, const ZoneReading& zr) const;
  bool setVar(const std::string& name, Variant v);  // false: it held that value already
  MachineStatus statusOf(const Machine& m) const;
  void problem(Machine& m, const Reason& cause);
  // The connected machine a set-point array or marker belongs to; null when none manages it.
  Machine* managed(const std::optional<SetPointRef>& ref);

  ProcessImage& m_image;
  std::map<std::string, MachineConnection> m_config;
  std::map<std::string, Machine> m_machines;
  Post m_post;
  LinkFactory m_factory;
  uint64_t m_nextBatch = 1;
  std::map<std::string, std::shared_ptr<Mailbox>> m_mailboxes;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
  WriteGate* m_gate = nullptr;
};

}  // namespace tavrel::io
