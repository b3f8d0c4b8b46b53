#include "host/screens/Alarms.h"

#include <algorithm>
#include <set>

namespace tavrel::screens {

namespace {

struct StateName {
  AlarmState state;
  const char* name;
};
constexpr StateName kStateNames[] = {
    {AlarmState::Normal, "normal"},
    {AlarmState::UnackActive, "unack-active"},
    {AlarmState::AckActive, "ack-active"},
    {AlarmState::UnackReturned, "unack-returned"},
};

AlarmState stateOf(const AlarmRecord& a) { return stateByName(a.state).value_or(AlarmState::UnackActive); }

}  // namespace

const char* stateName(AlarmState s) {
  for (const auto& n : kStateNames)
    if (n.state == s) return n.name;
  return "normal";
}

std::optional<AlarmState> stateByName(const std::string& name) {
  for (const auto& n : kStateNames)
    if (name == n.name) return n.state;
  return std::nullopt;
}

AlarmState nextState(AlarmState s, AlarmEvent e) {
  using S = AlarmState;
  using E = AlarmEvent;
  switch (s) {
    case S::Normal:
      return e == E::Activate ? S::UnackActive : S::Normal;
    case S::UnackActive:
      return e == E::Clear ? S::UnackReturned : e == E::Acknowledge ? S::AckActive : S::UnackActive;
    case S::AckActive:
      return e == E::Clear ? S::Normal : S::AckActive;
    case S::UnackReturned:
      return e == E::Activate ? S::UnackActive : e == E::Acknowledge ? S::Normal : S::UnackReturned;
  }
  return s;
}

AlarmModel::AlarmModel(history::HistoryStore& store, AlarmSettings settings) : m_store(store), m_settings(settings) {
  for (AlarmRecord& a : m_store.openAlarms()) m_open[keyOf(a)] = a;
}

std::string AlarmModel::keyOf(const AlarmRecord& a) {
  // A deviation is one alarm whichever side of the band; faults by number; host faults by key.
  std::string key = a.machine + "|" + std::to_string(a.zone) + "|" + a.source;
  if (a.source == "fault") key += "|" + std::to_string(a.number);
  if (a.source == "host") key += "|" + a.text;
  return key;
}

void AlarmModel::apply(AlarmRecord& a, AlarmEvent e, int64_t now, const std::string& user) {
  AlarmState before = stateOf(a);
  AlarmState after = nextState(before, e);
  if (after == before) return;
  a.state = stateName(after);
  a.changed = now;
  if (e == AlarmEvent::Clear) a.returned = now;
  if (e == AlarmEvent::Activate) a.returned.reset();  // active again before anyone acknowledged
  if (e == AlarmEvent::Acknowledge) {
    a.acknowledged = now;
    a.acknowledgedBy = user;
  }
  m_store.updateAlarm(a);
  m_changes.push_back(a);
}

void AlarmModel::assertCause(AlarmRecord cause, bool active, int64_t now) {
  std::string key = keyOf(cause);
  auto it = m_open.find(key);
  if (it == m_open.end()) {
    if (!active) return;
    cause.state = stateName(AlarmState::UnackActive);
    cause.raised = now;
    cause.changed = now;
    m_store.insertAlarm(cause);
    m_changes.push_back(cause);
    m_open[key] = cause;
    return;
  }
  apply(it->second, active ? AlarmEvent::Activate : AlarmEvent::Clear, now);
  if (stateOf(it->second) == AlarmState::Normal) m_open.erase(it);
}

void AlarmModel::evaluate(const std::vector<ZoneReading>& zones, int64_t now) {
  for (const ZoneReading& z : zones) {
    if (!z.valid) continue;
    Track& t = m_tracks[{z.machine, z.zone}];
    auto make = [&](const char* source, int number, std::string text) {
      AlarmRecord a;
      a.machine = z.machine;
      a.zone = z.zone;
      a.source = source;
      a.number = number;
      a.text = std::move(text);
      return a;
    };
    bool faulted = z.state == 2;
    bool sensor = faulted && z.fault == kSensorBreakFault;
    std::set<std::string> active;
    if (faulted) {
      AlarmRecord a = sensor ? make("sensor", z.fault, "@Tavrel." + std::to_string(z.fault + 19))
                             : make("fault", z.fault, "@Tavrel." + std::to_string(z.fault + 19));
      active.insert(keyOf(a));
      assertCause(a, true, now);
    }

    // Deviation: only for a zone that is on and has reached its band since it was switched
    // on or given a new set-point, and only after it stayed outside for the delay.
    bool deviation = false;
    int side = 0;
    if (z.state == 1 && z.setPoint > 0) {
      if (z.setPoint != t.setPoint) {
        t.setPoint = z.setPoint;
        t.heatingUp = true;
        t.outsideSince.reset();
      }
      double lo = z.setPoint - z.lowerTolerance, hi = z.setPoint + z.upperTolerance;
      bool inside = z.actual >= lo && z.actual <= hi;
      if (inside) {
        t.heatingUp = false;
        t.outsideSince.reset();
      } else if (!t.heatingUp) {
        if (!t.outsideSince) t.outsideSince = now;
        deviation = now - *t.outsideSince >= m_settings.deviationDelayMs;
        side = z.actual < lo ? 1 : 2;
      }
    } else {
      t = Track{};  // off or faulted: it heats up anew when it comes back
    }
    AlarmRecord dev = make("deviation", side, side == 2 ? "above" : "below");
    if (deviation) {
      active.insert(keyOf(dev));
      assertCause(dev, true, now);
    }

    // Whatever of this zone is not active now has returned.
    std::vector<AlarmRecord> returned;
    for (const auto& [key, a] : m_open)
      if (a.machine == z.machine && a.zone == z.zone && a.source != "host" && !active.count(key))
        returned.push_back(a);
    for (const AlarmRecord& a : returned) assertCause(a, false, now);
  }
}

void AlarmModel::setHostFault(const std::string& key, bool active, int64_t now) {
  AlarmRecord a;
  a.source = "host";
  a.text = key;  // stations show the words of the key in their own language
  assertCause(a, active, now);
}

std::vector<AlarmRecord> AlarmModel::acknowledge(const AckFilter& f, const std::string& user, int64_t now) {
  std::vector<AlarmRecord> done;
  for (auto it = m_open.begin(); it != m_open.end();) {
    AlarmRecord& a = it->second;
    bool match = (!f.id || a.id == *f.id) && (!f.machine || a.machine == *f.machine) && (!f.zone || a.zone == *f.zone);
    AlarmState s = stateOf(a);
    if (match && (s == AlarmState::UnackActive || s == AlarmState::UnackReturned)) {
      apply(a, AlarmEvent::Acknowledge, now, user);
      done.push_back(a);
      if (stateOf(a) == AlarmState::Normal) {
        it = m_open.erase(it);
        continue;
      }
    }
    ++it;
  }
  return done;
}

std::vector<AlarmRecord> AlarmModel::takeChanges() {
  std::vector<AlarmRecord> out;
  out.swap(m_changes);
  return out;
}

std::vector<AlarmRecord> AlarmModel::open() const {
  std::vector<AlarmRecord> out;
  for (const auto& [key, a] : m_open) out.push_back(a);
  std::sort(out.begin(), out.end(),
            [](const AlarmRecord& x, const AlarmRecord& y) { return x.raised != y.raised ? x.raised > y.raised : x.id > y.id; });
  return out;
}

}  // namespace tavrel::screens
