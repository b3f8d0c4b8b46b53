// The process connections of the host's machines, seen through the variable service.
#include "host/io/ProcessIo.h"

#include "host/io/ModbusLink.h"
#include "host/io/MqttLink.h"
#include "platform/basic/Convert.h"
#include "platform/basic/RuntimeError.h"
#include "platform/system/Services.h"

namespace tavrel::io {

namespace {

Variant setPointArray(const SetPointValues& v) {
  std::vector<Variant> items;
  for (double x : v) items.emplace_back(x);
  return Variant(std::move(items));
}

Variant liveArray(const LiveValues& l) {
  return Variant(std::vector<Variant>{Variant(l.fault), Variant(l.state), Variant(int16_t{0}), Variant(int16_t{0}),
                                      Variant(l.actual), Variant(l.output)});
}

// Not live: the fault state with its own text, and nothing that could pass for a value.
Variant notLiveArray(int16_t fault) {
  return Variant(std::vector<Variant>{Variant(fault), Variant(int16_t{2}), Variant(), Variant(), Variant(), Variant()});
}

std::string text(const std::string& key, const std::string& fallback) {
  return textStore().lookup(key).value_or(fallback);
}

}  // namespace

std::unique_ptr<Link> ProcessIo::makeLink(const MachineConnection& c) {
  if (isModbus(c.kind)) return std::make_unique<ModbusLink>(c.modbus);
  if (c.kind == Kind::Mqtt) return std::make_unique<MqttLink>(c.mqtt, 24);
  return nullptr;
}

ProcessIo::ProcessIo(ProcessImage& image, std::map<std::string, MachineConnection> machines, Post post,
                     LinkFactory factory)
    : m_image(image), m_config(std::move(machines)), m_post(std::move(post)), m_factory(std::move(factory)) {
  for (const auto& [bez, c] : m_config) {
    if (c.kind == Kind::Sim) continue;
    Machine& m = m_machines[bez];
    m.config = c;
    int zones = isModbus(c.kind) ? c.modbus.zones() : 24;
    m.zones.resize(static_cast<size_t>(zones));
    // Until the machine has answered, its zones show no connection, never the file's values.
    for (int z = 1; z <= 24; ++z) {
      std::string live = zoneVariable(bez, "_heiz_l_", z), set = zoneVariable(bez, "_heiz_s_", z);
      m_image.declare(live, notLiveArray(kNoConnectionFault));
      if (!m_image.has(set)) m_image.declare(set, setPointArray({0, 0, 0, 0, 0, 0}));
    }
    if (!m_image.has(markerVariable(bez))) m_image.declare(markerVariable(bez), Variant(int16_t{0}));
  }
}

ProcessIo::~ProcessIo() {
  *m_alive = false;
  stop();
}

void ProcessIo::start() {
  for (auto& [bez, m] : m_machines) {
    if (m.link) continue;
    m.link = m_factory(m.config);
    if (!m.link) continue;
    std::string name = bez;
    std::weak_ptr<bool> alive = m_alive;
    Link::Events ev;
    // The link's thread only queues; the UI thread applies (and finds this object gone
    // after shut-down, when a message was still on its way).
    Post post = m_post;  // the link may outlive this object by a message
    ev.reading = [this, post, name, alive](Reading r) {
      post([this, name, alive, r = std::move(r)]() mutable {
        if (alive.lock() && *alive.lock()) apply(name, std::move(r));
      });
    };
    ev.written = [this, post, name, alive](WriteOutcome o) {
      post([this, name, alive, o = std::move(o)]() mutable {
        if (alive.lock() && *alive.lock()) written(name, std::move(o));
      });
    };
    m.link->start(std::move(ev));
  }
}

void ProcessIo::stop() {
  for (auto& [bez, m] : m_machines)
    if (m.link) m.link->stop();
}

ProcessIo::Machine* ProcessIo::managed(const std::optional<SetPointRef>& ref) {
  if (!ref || ref->kind == SetPointRef::Kind::live) return nullptr;
  auto it = m_machines.find(ref->machine);
  if (it == m_machines.end() || ref->zone > static_cast<int>(it->second.zones.size())) return nullptr;
  return &it->second;
}

bool ProcessIo::manages(const std::string& name) const {
  return const_cast<ProcessIo*>(this)->managed(SetPointRef::parse(name)) != nullptr;
}

bool ProcessIo::connected(const std::string& bez) const {
  auto it = m_machines.find(bez);
  return it == m_machines.end() || it->second.connected;
}

int16_t ProcessIo::write(const std::string& name, const Variant& value) {
  const auto ref = SetPointRef::parse(name);
  Machine* m = managed(ref);
  if (m && !m->connected) {
    // Nothing waits for the connection to come back: what was not written is not kept.
    for (Zone& z : m->zones) z.waiting.reset();
    raise(kNotConnectedError,
          text("Standard.15101", "No connection to the machine: the set-points were not written.") + " (" + m->config.designation + ")",
          "Tavrel");
  }
  // The gate first: what it refuses reaches neither the image nor the machine.
  Variant checked = value;
  if (m_gate && ref && ref->kind == SetPointRef::Kind::setPoints && !m_gate->admit(*ref, m_image.read(name), checked))
    return 0;
  if (!m) return m_image.write(name, checked);
  const int zone = ref->zone;
  if (zone == 0) {
    int16_t rc = m_image.write(name, checked);
    WriteBatch batch;
    batch.id = m_nextBatch++;
    for (size_t i = 0; i < m->zones.size(); ++i) {
      Zone& z = m->zones[i];
      if (!z.waiting) continue;
      batch.zones.push_back({static_cast<int>(i) + 1, *z.waiting});
      z.waiting.reset();
      z.inFlight = batch.id;
    }
    if (!batch.zones.empty()) m->link->submit(std::move(batch));
    return rc;
  }
  SetPointValues v{};
  for (int e = 0; e < kSetPointFields; ++e) v[static_cast<size_t>(e)] = CDbl(checked.at(e));  // raises when it is no array of six
  Zone& z = m->zones[static_cast<size_t>(zone - 1)];
  Variant before = m_image.read(name);
  int16_t rc = m_image.write(name, checked);
  // Only what the operator changed goes to the machine.
  if (z.truth && *z.truth == v) {
    z.waiting.reset();
  } else {
    if (!z.waiting && !z.inFlight) z.before = before;
    z.waiting = v;
    z.origin = origin ? origin() : 0;
  }
  return rc;
}

void ProcessIo::setVar(const std::string& name, Variant v) {
  if (!(m_image.read(name) == v)) m_image.write(name, v);
}

void ProcessIo::problem(Machine& m, const std::string& cause) {
  if (!m.reported.insert(cause).second) return;
  if (onProblem) onProblem(m.config.designation, cause);
}

MachineStatus ProcessIo::statusOf(const Machine& m) const {
  MachineStatus s{m.config.designation, m.config.kind, m.config.describe(), m.connected, m.connected ? "" : m.reason, {}};
  for (size_t i = 0; i < m.zones.size(); ++i)
    if (!m.zones[i].problem.empty()) s.invalidZones.push_back(static_cast<int>(i) + 1);
  return s;
}

std::vector<MachineStatus> ProcessIo::status() const {
  std::vector<MachineStatus> out;
  for (const auto& [bez, m] : m_machines) out.push_back(statusOf(m));
  return out;
}

void ProcessIo::apply(const std::string& bez, Reading r) {
  auto it = m_machines.find(bez);
  if (it == m_machines.end()) return;
  Machine& m = it->second;
  MachineStatus before = statusOf(m);
  bool wasConnected = m.connected;
  m.connected = r.connected;
  m.reason = r.reason;
  if (!r.connected) {
    if (wasConnected || !m.everConnected) {
      // Reported once per outage (and once for a first connect that fails), not per retry.
      if (wasConnected) m.reported.erase("no connection");
      problem(m, "no connection");
    }
    for (Zone& z : m.zones) {
      z.waiting.reset();
      z.problem.clear();
    }
    for (int z = 1; z <= static_cast<int>(m.zones.size()); ++z)
      setVar(zoneVariable(bez, "_heiz_l_", z), notLiveArray(kNoConnectionFault));
  } else {
    m.everConnected = true;
    if (!wasConnected) m.reported.erase("no connection");
    for (size_t i = 0; i < m.zones.size() && i < r.zones.size(); ++i) {
      Zone& z = m.zones[i];
      const ZoneReading& zr = r.zones[i];
      int zone = static_cast<int>(i) + 1;
      std::string live = zoneVariable(bez, "_heiz_l_", zone);
      if (!zr.present) {
        setVar(live, notLiveArray(kNoConnectionFault));
      } else if (!zr.live.problem.empty()) {
        problem(m, "zone " + std::to_string(zone) + ": " + zr.live.problem);
        z.problem = zr.live.problem;
        setVar(live, notLiveArray(kInvalidDataFault));
      } else {
        if (!z.problem.empty()) {
          // Good again: a later fault of the same kind is worth a new report.
          for (auto c = m.reported.begin(); c != m.reported.end();)
            c = c->rfind("zone " + std::to_string(zone) + ":", 0) == 0 ? m.reported.erase(c) : std::next(c);
          z.problem.clear();
        }
        setVar(live, liveArray(zr.live));
      }
      if (zr.setPoints) {
        z.truth = zr.setPoints;
        // While the operator's values are on their way, the panel keeps showing them.
        if (!z.waiting && !z.inFlight) setVar(zoneVariable(bez, "_heiz_s_", zone), setPointArray(*zr.setPoints));
      }
    }
  }
  MachineStatus after = statusOf(m);
  if ((after.connected != before.connected || after.invalidZones != before.invalidZones || after.reason != before.reason) &&
      onStatus)
    onStatus(after);
  if (onLive) onLive(bez);
}

void ProcessIo::written(const std::string& bez, WriteOutcome o) {
  auto it = m_machines.find(bez);
  if (it == m_machines.end() || o.zone < 1 || o.zone > static_cast<int>(it->second.zones.size())) return;
  Machine& m = it->second;
  Zone& z = m.zones[static_cast<size_t>(o.zone - 1)];
  if (z.inFlight != o.batch) return;  // a newer write of the zone is on its way
  z.inFlight = 0;
  std::string name = zoneVariable(bez, "_heiz_s_", o.zone);
  WriteResult w{bez, o.zone, o.ok, o.reason, z.before, m_image.read(name), Variant(), z.origin};
  if (o.readBack) {
    z.truth = o.readBack;
    if (!z.waiting) setVar(name, setPointArray(*o.readBack));
  } else if (!o.ok && z.truth && !z.waiting) {
    setVar(name, setPointArray(*z.truth));
  }
  w.now = m_image.read(name);
  if (onWritten) onWritten(w);
}

}  // namespace tavrel::io
