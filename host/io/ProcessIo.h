// The variable service the panel sees: the process image, with the zone variables of every
// machine on a Modbus or MQTT connection kept from that connection.
//
// Each connected machine's links run on threads of their own and hand their readings to the
// UI thread through `post` (the host's message queue); everything here runs on the UI thread.
// Per zone the live-value array shows what the machine said, or, when that is not live:
//   [80, 2, Empty, Empty, Empty, Empty]  no connection (fault text 99)
//   [81, 2, Empty, Empty, Empty, Empty]  invalid data from the machine (fault text 100)
// so that the panel, unchanged, shows the zone in its fault state with that text and no
// actual value, output or bar. A set-point write while the machine is not connected raises
// a run-time error and is not kept; an accepted write goes to the machine when the panel
// raises the change marker, and counts as done only once the machine's read-back shows it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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
// The run-time error of a set-point write refused because the machine is not connected.
inline constexpr int32_t kNotConnectedError = static_cast<int32_t>(0x80040220u);

struct MachineStatus {
  std::string designation;
  Kind kind = Kind::Sim;
  std::string connection;        // MachineConnection::describe()
  bool connected = true;
  std::string reason;            // why not
  std::vector<int> invalidZones; // zones with bad data
};

struct WriteResult {
  std::string designation;
  int zone = 0;
  bool ok = false;
  std::string reason;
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
  std::vector<MachineStatus> status() const;
  // Machines of kind sim (or not configured at all) from the configuration.
  const std::map<std::string, MachineConnection>& configuration() const { return m_config; }

  // Hooks, all called on the UI thread.
  std::function<void(const MachineStatus&)> onStatus;  // connection or validity changed
  std::function<void(const std::string& designation, const std::string& text)> onProblem;  // once per cause
  std::function<void(const WriteResult&)> onWritten;
  std::function<void(const std::string& designation)> onLive;  // new live values stored
  std::function<uint64_t()> origin;                            // who writes now
  // Every set-point write passes it first; null: nothing is checked.
  void setGate(WriteGate* gate) { m_gate = gate; }

 private:
  struct Zone {
    std::optional<SetPointValues> truth;  // the controller's set-points as last read
    std::optional<SetPointValues> waiting;  // written by the panel, waiting for the marker
    uint64_t inFlight = 0;                  // batch sent to the machine, not yet answered
    Variant before;
    uint64_t origin = 0;
    std::string problem;  // bad data now
  };
  struct Machine {
    MachineConnection config;
    std::unique_ptr<Link> link;
    bool connected = false;
    std::string reason = "not connected yet";
    std::vector<Zone> zones;
    std::set<std::string> reported;
    bool everConnected = false;
  };
  void apply(const std::string& bez, Reading r);
  void written(const std::string& bez, WriteOutcome o);
  void setVar(const std::string& name, Variant v);
  MachineStatus statusOf(const Machine& m) const;
  void problem(Machine& m, const std::string& cause);
  // The connected machine a set-point array or marker belongs to; null when none manages it.
  Machine* managed(const std::optional<SetPointRef>& ref);

  ProcessImage& m_image;
  std::map<std::string, MachineConnection> m_config;
  std::map<std::string, Machine> m_machines;
  Post m_post;
  LinkFactory m_factory;
  uint64_t m_nextBatch = 1;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
  WriteGate* m_gate = nullptr;
};

}  // namespace tavrel::io
