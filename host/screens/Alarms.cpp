/*
 * Keeps the open alarms in a map by cause and moves each through a small state machine as causes
 * come and go. evaluate() and setHostFault() turn readings into causes, assertCause() raises,
 * changes or closes the matching alarm, and each change is queued for takeChanges() and handed to
 * keep() for the store. Writes the store refuses wait in m_unsaved until a later flush().
 * Acknowledgements go the other way round: stored first, then applied in memory. Nothing here
 * locks, so calls on one model must not overlap.
 */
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

// A record whose state name is unknown counts as unacknowledged and active, so it stays in view
// and can still be acknowledged.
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

// The cause and the acknowledgement may end in either order, and an alarm closes only after both.
// From UnackActive, Clear then Acknowledge leads through UnackReturned to Normal, and Acknowledge
// then Clear leads through AckActive to Normal.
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
  // Noted before loading, so that flush() does not take the store it started with for a new one.
  m_generation = m_store.generation();
  load();
}

void AlarmModel::load() {
  try {
    for (AlarmRecord& a : m_store.openAlarms()) {
      // New ids start above those of the open alarms and, below, above the highest the store has
      // given: with open ids 4 and 7 and a highest id of 9, the next is 10.
      m_nextId = std::max(m_nextId, a.id + 1);
      m_open.emplace(keyOf(a), a);  // one raised meanwhile stays as it is
    }
    m_nextId = std::max(m_nextId, m_store.maxAlarmId() + 1);
    // Reached only when both reads succeeded; otherwise flush() tries the load again.
    m_loaded = true;
  } catch (const std::exception&) {
  }
}

void AlarmModel::keep(const AlarmRecord& a) {
  // Keyed by id, so several changes of one alarm during an outage shrink to its latest record.
  m_unsaved[a.id] = a;
  flush();
}

void AlarmModel::flush() {
  if (!m_store.available()) return;
  if (!m_loaded) load();
  if (m_store.generation() != m_generation) {
    // A new file: the open alarms go into it, and ids go on from the ones already given.
    m_generation = m_store.generation();
    for (const auto& [key, a] : m_open) m_unsaved.emplace(a.id, a);
    try {
      m_nextId = std::max(m_nextId, m_store.maxAlarmId() + 1);
    } catch (const std::exception&) {
    }
  }
  if (m_unsaved.empty()) return;
  std::vector<AlarmRecord> records;
  for (const auto& [id, a] : m_unsaved) records.push_back(a);
  try {
    m_store.saveAlarms(records);
    m_unsaved.clear();
  } catch (const std::exception&) {
    // Kept for the next try; the closed ones beyond a bound go first, the open ones stay.
    constexpr size_t kMaxUnsaved = 10'000;
    // Walks in ascending id, so closed alarms with the lowest ids go first. With 10,003 records
    // waiting, up to three closed ones are dropped; if fewer are closed, the map stays above the
    // bound.
    for (auto it = m_unsaved.begin(); it != m_unsaved.end() && m_unsaved.size() > kMaxUnsaved;)
      it = it->second.state == "normal" ? m_unsaved.erase(it) : std::next(it);
  }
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
  // A cause that merely persists is asserted again on each evaluation; leaving here keeps it from
  // being published and written each time.
  if (after == before) return;
  a.state = stateName(after);
  a.changed = now;
  if (e == AlarmEvent::Clear) a.returned = now;
  if (e == AlarmEvent::Activate) a.returned.reset();  // active again before anyone acknowledged
  if (e == AlarmEvent::Acknowledge) {
    a.acknowledged = now;
    a.acknowledgedBy = user;
  }
  m_changes.push_back(a);
  keep(a);
}

void AlarmModel::assertCause(AlarmRecord cause, bool active, int64_t now) {
  std::string key = keyOf(cause);
  auto it = m_open.find(key);
  if (it == m_open.end()) {
    // Clearing a cause that has no open alarm does nothing.
    if (!active) return;
    cause.state = stateName(AlarmState::UnackActive);
    cause.raised = now;
    cause.changed = now;
    cause.id = m_nextId++;
    m_changes.push_back(cause);
    m_open[key] = cause;
    keep(cause);
    return;
  }
  // apply() works on the record inside m_open, and has queued and kept its copy of the closed
  // state before the entry is erased.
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
    // A sensor break gets a source of its own, and keyOf() adds the number only for "fault". If a
    // zone goes from fault 2 to fault 3, the keys differ: 3 is raised here and 2 returns at the
    // end of the pass.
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
      // A changed set-point starts the heating-up phase again. A deviation alarm still active then
      // counts as returned below unless the zone is already inside the new band, where it returns
      // as well.
      if (z.setPoint != t.setPoint) {
        t.setPoint = z.setPoint;
        t.heatingUp = true;
        t.outsideSince.reset();
      }
      // With set-point 200, lower tolerance 5 and upper 10, the band is 195 to 210, both ends
      // included; 194 gives side 1 and 211 gives side 2.
      double lo = z.setPoint - z.lowerTolerance, hi = z.setPoint + z.upperTolerance;
      bool inside = z.actual >= lo && z.actual <= hi;
      if (inside) {
        t.heatingUp = false;
        t.outsideSince.reset();
      } else if (!t.heatingUp) {
        // Set only on the first reading outside, so the delay runs from there; one reading inside
        // starts it afresh.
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
    // Copied out first because assertCause() may erase from m_open, which must not happen while
    // that map is being walked.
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
  return acknowledgeAll({f}, user, now);
}

std::vector<AlarmRecord> AlarmModel::acknowledgeAll(const std::vector<AckFilter>& filters, const std::string& user,
                                                 int64_t now) {
  // The acknowledged records are made on copies and stored first: only what the store took
  // is acknowledged here and on every station.
  std::map<std::string, AlarmRecord> done;
  for (const AckFilter& f : filters) {
    for (const auto& [key, open] : m_open) {
      // Filters may overlap; an alarm named by two of them is acknowledged once.
      if (done.count(key)) continue;
      bool match = (!f.id || open.id == *f.id) && (!f.machine || open.machine == *f.machine) &&
                   (!f.zone || open.zone == *f.zone);
      AlarmState s = stateOf(open);
      if (!match || (s != AlarmState::UnackActive && s != AlarmState::UnackReturned)) continue;
      AlarmRecord a = open;
      a.state = stateName(nextState(s, AlarmEvent::Acknowledge));
      a.changed = now;
      a.acknowledged = now;
      a.acknowledgedBy = user;
      done.emplace(key, a);
    }
  }
  std::vector<AlarmRecord> out;
  // With nothing to acknowledge, the call succeeds even while the store is unavailable.
  if (done.empty()) return out;
  if (!m_store.available())
    throw history::HistoryError(m_store.fault().value_or("the history database cannot be written"), 0);
  std::vector<AlarmRecord> records;
  // The waiting records go in the same write, which is why m_unsaved can be cleared after it. The
  // acknowledged copies follow them, so an older record of the same alarm comes first.
  for (const auto& [id, a] : m_unsaved) records.push_back(a);
  for (const auto& [key, a] : done) records.push_back(a);
  m_store.saveAlarms(records);  // raises: nothing changed
  m_unsaved.clear();
  for (auto& [key, a] : done) {
    m_changes.push_back(a);
    out.push_back(a);
    // An alarm whose cause had already returned is closed by the acknowledgement; one still active
    // stays open as ack-active.
    if (stateOf(a) == AlarmState::Normal) m_open.erase(key);
    else m_open[key] = a;
  }
  std::sort(out.begin(), out.end(), [](const AlarmRecord& x, const AlarmRecord& y) { return x.id < y.id; });
  return out;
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
