// The process connections of the host's machines, seen through the variable service.
#include "host/io/ProcessIo.h"

#include <chrono>
#include <cmath>
#include <cstdio>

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

// Stale: the last values, in the fault state with the text that says they are old.
Variant staleArray(const LiveValues& l) {
  return Variant(std::vector<Variant>{Variant(kStaleFault), Variant(int16_t{2}), Variant(int16_t{0}), Variant(int16_t{0}),
                                      Variant(l.actual), Variant(l.output)});
}

std::string number(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.6g", v);
  return b;
}

std::string text(const std::string& key, const std::string& fallback) {
  return textStore().lookup(key).value_or(fallback);
}

}  // namespace

std::unique_ptr<Link> ProcessIo::makeLink(const MachineConnection& c) {
  if (isModbus(c.kind)) return std::make_unique<ModbusLink>(c.modbus);
  if (c.kind == Kind::Mqtt) return std::make_unique<MqttLink>(c.mqtt, c.mqtt.zones);
  return nullptr;
}

ProcessIo::ProcessIo(ProcessImage& image, std::map<std::string, MachineConnection> machines, Post post,
                     LinkFactory factory)
    : m_image(image), m_config(std::move(machines)), m_post(std::move(post)), m_factory(std::move(factory)) {
  for (const auto& [bez, c] : m_config) {
    if (c.kind == Kind::Sim) continue;
    Machine& m = m_machines[bez];
    m.config = c;
    m.mapped = c.mappedZones();
    m.zones.resize(24);
    // Until the machine has answered, its zones show no connection, never the file's values;
    // a zone the controller does not have says so from the start.
    for (int z = 1; z <= 24; ++z) {
      std::string live = zoneVariable(bez, "_heiz_l_", z), set = zoneVariable(bez, "_heiz_s_", z);
      bool mapped = z <= m.mapped;
      m.zones[static_cast<size_t>(z - 1)].quality = mapped ? Quality::NoConnection : Quality::NotMapped;
      m_image.declare(live, notLiveArray(mapped ? kNoConnectionFault : kNotMappedFault));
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
    auto box = m_mailboxes[bez] = std::make_shared<Mailbox>();
    Link::Events ev;
    // The link's thread only queues; the UI thread applies (and finds this object gone
    // after shut-down, when a message was still on its way). Readings wait in the mailbox:
    // at most one is queued per machine, and it applies the newest.
    Post post = m_post;  // the link may outlive this object by a message
    ev.reading = [this, post, name, alive, box](Reading r) {
      {
        std::lock_guard lock(box->mutex);
        box->reading = std::move(r);
        if (box->posted) return;
        box->posted = true;
      }
      post([this, name, alive, box]() {
        std::optional<Reading> r;
        {
          std::lock_guard lock(box->mutex);
          r.swap(box->reading);
          box->posted = false;
        }
        if (r && alive.lock() && *alive.lock()) apply(name, std::move(*r));
      });
    };
    ev.written = [this, post, name, alive, box](WriteOutcome o) {
      post([this, name, alive, box, o = std::move(o)]() mutable {
        if (!alive.lock() || !*alive.lock()) return;
        // The zone's state as the link saw it when it decided comes first.
        std::optional<Reading> r;
        {
          std::lock_guard lock(box->mutex);
          r.swap(box->reading);
        }
        if (r) apply(name, std::move(*r));
        written(name, std::move(o));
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
  if (!ref || ref->kind == SetPointRef::Kind::live || ref->zone > 24) return nullptr;
  auto it = m_machines.find(ref->machine);
  if (it == m_machines.end()) return nullptr;
  return &it->second;
}

bool ProcessIo::manages(const std::string& name) const {
  return const_cast<ProcessIo*>(this)->managed(SetPointRef::parse(name)) != nullptr;
}

bool ProcessIo::connected(const std::string& bez) const {
  auto it = m_machines.find(bez);
  return it == m_machines.end() || it->second.connected;
}

Quality ProcessIo::quality(const std::string& bez, int zone) const {
  auto it = m_machines.find(bez);
  if (it == m_machines.end()) return Quality::Live;  // simulated
  if (zone < 1 || zone > 24) return Quality::NotMapped;
  return it->second.zones[static_cast<size_t>(zone - 1)].quality;
}

std::string ProcessIo::editRefusal(const std::string& bez, int zone) const {
  if (quality(bez, zone) != Quality::NotMapped) return {};
  return text("Standard.15104", "This zone is not mapped to the machine's controller: its set-points cannot be changed.") +
         " (" + bez + " " + std::to_string(zone) + ")";
}

int16_t ProcessIo::write(const std::string& name, const Variant& value) {
  const auto ref = SetPointRef::parse(name);
  Machine* m = managed(ref);
  if (m && ref->zone > m->mapped) {
    // The panel writes all six zones of a page: the same values again are no change.
    if (m_image.read(name) == value) return 0;
    raise(kNotMappedError, editRefusal(m->config.designation, ref->zone), "Tavrel");
  }
  if (m && !m->connected) {
    // Nothing waits for the connection to come back: what was not written is not kept.
    for (Zone& z : m->zones) z.waiting.reset();
    raise(kNotConnectedError,
          text("Standard.15101", "No connection to the machine: the set-points were not accepted.") + " (" + m->config.designation + ")",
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
    for (int i = 0; i < m->mapped; ++i) {
      Zone& z = m->zones[static_cast<size_t>(i)];
      if (!z.waiting) continue;
      batch.zones.push_back({i + 1, *z.waiting});
      if (z.unresolved) resolve(*m, i + 1, Outcome::Failed, reason("replaced"));
      z.sent = *z.waiting;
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

bool ProcessIo::setVar(const std::string& name, Variant v) {
  if (m_image.read(name) == v) return false;
  m_image.write(name, v);
  return true;
}

void ProcessIo::problem(Machine& m, const Reason& cause) {
  if (!m.reported.insert(cause.text()).second) return;
  if (onProblem) onProblem(m.config.designation, cause);
}

MachineStatus ProcessIo::statusOf(const Machine& m) const {
  MachineStatus s{m.config.designation, m.config.kind, m.config.describe(), m.connected, m.connected ? Reason{} : m.reason, {}, {}};
  for (size_t i = 0; i < m.zones.size(); ++i) {
    s.zones.push_back(m.zones[i].quality);
    if (m.zones[i].quality == Quality::Invalid) s.invalidZones.push_back(static_cast<int>(i) + 1);
  }
  return s;
}

static int64_t epochNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<ConnectionDiagnostics> ProcessIo::diagnostics() const {
  std::vector<ConnectionDiagnostics> out;
  for (const auto& [bez, m] : m_machines) {
    ConnectionDiagnostics d;
    d.status = statusOf(m);
    d.since = m.since;
    if (m.link) d.link = m.link->diagnostics();
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<MachineStatus> ProcessIo::status() const {
  std::vector<MachineStatus> out;
  for (const auto& [bez, m] : m_machines) out.push_back(statusOf(m));
  return out;
}

Reason ProcessIo::rangeProblem(const std::string& bez, int zone, const ZoneReading& zr) const {
  const ValueRanges& r = m_machines.at(bez).config.ranges;
  if (zr.quality == Quality::Live || zr.quality == Quality::Stale) {
    if (!(zr.live.actual >= r.actualMin && zr.live.actual <= r.actualMax))
      return reason("actual-range", {{"value", number(zr.live.actual)}, {"min", number(r.actualMin)}, {"max", number(r.actualMax)}});
    if (!(zr.live.output >= r.outputMin && zr.live.output <= r.outputMax))
      return reason("output-range", {{"value", number(zr.live.output)}, {"min", number(r.outputMin)}, {"max", number(r.outputMax)}});
  }
  if (zr.setPoints) {
    for (int f = 0; f < kSetPointFields; ++f) {
      double v = (*zr.setPoints)[static_cast<size_t>(f)];
      if (!std::isfinite(v)) return reason("set-point-nan", {{"n", std::to_string(f + 1)}});
      if (!absoluteLimits) continue;
      if (auto lim = absoluteLimits(bez, zone, f); lim && !(v >= lim->first && v <= lim->second))
        return reason("set-point-range", {{"n", std::to_string(f + 1)},
                                          {"value", number(v)},
                                          {"min", number(lim->first)},
                                          {"max", number(lim->second)}});
    }
  }
  return {};
}

void ProcessIo::apply(const std::string& bez, Reading r) {
  auto it = m_machines.find(bez);
  if (it == m_machines.end()) return;
  Machine& m = it->second;
  MachineStatus before = statusOf(m);
  bool changed = false;  // a variable of the machine took a new value
  bool wasConnected = m.connected;
  if (r.connected != wasConnected || m.since == 0) m.since = epochNow();
  m.connected = r.connected;
  m.reason = r.reason;
  if (!r.connected) {
    if (wasConnected || !m.everConnected) {
      // Reported once per outage (and once for a first connect that fails), not per retry.
      if (wasConnected) m.reported.erase("no connection");
      problem(m, reason("no-connection"));
    }
    for (int zone = 1; zone <= 24; ++zone) {
      Zone& z = m.zones[static_cast<size_t>(zone - 1)];
      z.waiting.reset();
      z.problem.clear();
      bool mapped = zone <= m.mapped;
      z.quality = mapped ? Quality::NoConnection : Quality::NotMapped;
      changed |= setVar(zoneVariable(bez, "_heiz_l_", zone), notLiveArray(mapped ? kNoConnectionFault : kNotMappedFault));
    }
  } else {
    m.everConnected = true;
    if (!wasConnected) m.reported.erase("no connection");
    auto now = std::chrono::steady_clock::now();
    for (int zone = 1; zone <= 24; ++zone) {
      Zone& z = m.zones[static_cast<size_t>(zone - 1)];
      std::string live = zoneVariable(bez, "_heiz_l_", zone);
      ZoneReading zr;
      if (zone > m.mapped) zr.quality = Quality::NotMapped;
      else if (zone <= static_cast<int>(r.zones.size())) zr = r.zones[static_cast<size_t>(zone - 1)];
      if ((zr.quality == Quality::Live || zr.quality == Quality::Stale) && !zr.live.problem.empty())
        zr.quality = Quality::Invalid;
      if (zr.quality == Quality::Invalid && zr.live.problem.empty()) zr.live.problem = reason("invalid-data");
      if (zr.quality != Quality::Invalid && zr.quality != Quality::NotMapped && zr.quality != Quality::NoConnection) {
        // Impossible values are bad data, never history.
        if (Reason p = rangeProblem(bez, zone, zr); !p.empty()) {
          zr.quality = Quality::Invalid;
          zr.live.problem = p;
          zr.setPoints.reset();
        }
      }
      z.quality = zr.quality;
      if (zr.quality == Quality::Invalid) {
        problem(m, because("zone-data", zr.live.problem, {{"zone", std::to_string(zone)}}));
        z.problem = zr.live.problem.text();
        changed |= setVar(live, notLiveArray(kInvalidDataFault));
        continue;
      }
      if (!z.problem.empty()) {
        // Good again: a later fault of the same kind is worth a new report.
        for (auto c = m.reported.begin(); c != m.reported.end();)
          c = c->rfind("zone " + std::to_string(zone) + ":", 0) == 0 ? m.reported.erase(c) : std::next(c);
        z.problem.clear();
      }
      switch (zr.quality) {
        case Quality::Live: changed |= setVar(live, liveArray(zr.live)); break;
        case Quality::Stale: changed |= setVar(live, staleArray(zr.live)); break;
        case Quality::NotMapped: changed |= setVar(live, notLiveArray(kNotMappedFault)); break;
        default: changed |= setVar(live, notLiveArray(kNoConnectionFault)); break;
      }
      if (zr.setPoints) {
        z.truth = zr.setPoints;
        // While the operator's values are on their way, the panel keeps showing them.
        if (!z.waiting && !z.inFlight) changed |= setVar(zoneVariable(bez, "_heiz_s_", zone), setPointArray(*zr.setPoints));
        if (z.unresolved) {
          if (sameSetPoints(z.unresolved->requested, *zr.setPoints))
            resolve(m, zone, Outcome::AppliedLate, {});
          // Only fresh values tell the final failure: stale ones are from before the write.
          else if (zr.quality == Quality::Live && z.unresolved->settledAfter && now >= *z.unresolved->settledAfter)
            resolve(m, zone, Outcome::Failed, reason("shows-other"));
        }
      }
    }
  }
  MachineStatus after = statusOf(m);
  if ((after.connected != before.connected || after.zones != before.zones || after.reason != before.reason) && onStatus)
    onStatus(after);
  // A poll that found every value as it was gives the panels nothing new to show.
  if (onLive && changed) onLive(bez);
}

void ProcessIo::resolve(Machine& m, int zone, Outcome outcome, const Reason& reason) {
  Zone& z = m.zones[static_cast<size_t>(zone - 1)];
  if (!z.unresolved) return;
  Unresolved u = std::move(*z.unresolved);
  z.unresolved.reset();
  std::string name = zoneVariable(m.config.designation, "_heiz_s_", zone);
  WriteResult w{m.config.designation, zone, outcome, reason, u.before, u.requestedArray, m_image.read(name), u.origin};
  if (onWritten) onWritten(w);
}

void ProcessIo::written(const std::string& bez, WriteOutcome o) {
  auto it = m_machines.find(bez);
  if (it == m_machines.end() || o.zone < 1 || o.zone > 24) return;
  Machine& m = it->second;
  Zone& z = m.zones[static_cast<size_t>(o.zone - 1)];
  std::string name = zoneVariable(bez, "_heiz_s_", o.zone);
  if (o.outcome == Outcome::AppliedLate || o.outcome == Outcome::Failed) {
    if (z.unresolved && z.unresolved->batch == o.batch) {
      if (o.readBack) {
        z.truth = o.readBack;
        if (!z.waiting && !z.inFlight) setVar(name, setPointArray(*o.readBack));
      }
      resolve(m, o.zone, o.outcome, o.reason);
      return;
    }
  }
  if (z.inFlight != o.batch) return;  // a newer write of the zone is on its way
  z.inFlight = 0;
  WriteResult w{bez, o.zone, o.outcome, o.reason, z.before, m_image.read(name), Variant(), z.origin};
  if (o.readBack) {
    z.truth = o.readBack;
    if (!z.waiting) setVar(name, setPointArray(*o.readBack));
  } else if (o.outcome != Outcome::Confirmed && z.truth && !z.waiting) {
    // Not (yet) on the machine: the panel shows what the machine holds.
    setVar(name, setPointArray(*z.truth));
  }
  w.now = m_image.read(name);
  if (o.outcome == Outcome::Unconfirmed) {
    z.unresolved = Unresolved{o.batch, z.sent, w.before, w.requested, w.origin, o.settledAfter};
  }
  if (onWritten) onWritten(w);
}

}  // namespace tavrel::io
