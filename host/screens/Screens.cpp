/*
 * Runs the screens beside the panel: alarms, trends, the set-point sheet, machine choice and
 * users. Once per tick the zones are read as one snapshot, judged by the alarm model and offered
 * to the history, and the changed alarms go out to the stations. Station messages come in through
 * handle(), which checks fields and access level and then answers, refuses or queues. Trend reads
 * and the sheet's preset limits run as jobs on CostlyWork; what needs the live variables is
 * gathered before queueing, and the answer returns through m_link.later. Per-session state (the
 * page last told, the time of the last password hash) lives until forget().
 */
#include "host/screens/Screens.h"
#include "host/log/Log.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <set>

#include "host/io/SetPointRef.h"
#include "platform/basic/Convert.h"

namespace tavrel::screens {

namespace {

constexpr int64_t kDayMs = 86'400'000;
// Old samples are cleared at most once an hour, not with each tick.
constexpr int64_t kPruneEveryMs = 3'600'000;
// Bounds the read of past alarms in greet(), where the open ones come on top. One "ack" may name
// twice as many ids, 1000.
constexpr size_t kListLength = 500;   // alarms a station gets at once
constexpr int kMaxColumns = 4000;     // pixel columns of a trend read
// A trend request naming more zones is malformed as a whole, not cut short.
constexpr size_t kMaxTrendZones = 24;
constexpr int64_t kHashSpacingMs = 1000;
constexpr int kNoConnectionFault = 80;  // what the process connections show while a machine is away
constexpr int kNotMappedFault = 83;      // ... and for invalid (81), stale (82) and unmapped (83) values

using io::zoneVariable;

// Writes out only on success, so the caller's default stands after a failure. Numbers with a
// fraction part, even 3.0, are refused, since JSON keeps them as floating point. Both bounds are
// inclusive.
bool intField(const json& j, const char* name, long long lo, long long hi, long long& out) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_number_integer()) return false;
  long long v = it->get<long long>();
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

// The length counts bytes, not characters, so a text with umlauts reaches the limit sooner. A text
// that is too long is still copied to out; callers must not use it after false.
bool stringField(const json& j, const char* name, size_t maxLength, std::string& out) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return out.size() <= maxLength;
}

// A time that has not come yet goes out as null, so the station can tell it from time 0.
json optionalTime(const std::optional<int64_t>& t) { return t ? json(*t) : json(nullptr); }

// The text of a zone's name as the panel shows it: ten texts a page, the zones from 1.
std::string zoneNameRef(const std::string& designation, int zone) {
  // Six zones share a page, but each page has ten texts, so four numbers are skipped after every
  // sixth zone: zone 6 gives 5 / 6 * 10 + 5 + 1 = 6, zone 7 gives 10 + 0 + 1 = 11, zone 24 gives
  // 30 + 5 + 1 = 36.
  return "Tavrel." + designation + "." + std::to_string((zone - 1) / 6 * 10 + (zone - 1) % 6 + 1);
}

// The host's local time in whole seconds; the milliseconds are dropped. localtime_r fills the
// caller's own tm, so no static buffer is shared between threads.
std::string plainTime(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// One preset row of the sheet: limits and access level of one set-point.
struct Limit {
  double min = 0, max = 0, absMin = 0, absMax = 0;
  int level = 0;
  bool known = false;
};

// The limits of a machine's set-points, read from the preset database (read-only).
std::map<std::pair<int, int>, Limit> readLimits(const std::string& file, const std::string& bez) {
  // Keyed by zone and element. If the file cannot be opened or the query fails, the map stays
  // empty and the sheet shows its values without limits.
  std::map<std::pair<int, int>, Limit> out;
  sqlite3* db = nullptr;
  // SQLite usually hands out a handle even when opening fails, so it is closed on that path too;
  // closing a null handle does nothing.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* q = nullptr;
  const char* sql =
      "SELECT var_name, offset_or_bitno, abs_min, abs_max, Min, Max, Pass FROM PRESET_DEFS "
      "WHERE machine_type = ?1 COLLATE NOCASE";
  // When preparing fails, q stays null, and finalizing null further down is harmless.
  if (sqlite3_prepare_v2(db, sql, -1, &q, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(q, 1, bez.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(q) == SQLITE_ROW) {
      auto* name = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
      // A NULL column comes back as a null pointer, which std::string must not be built from. The
      // copy also outlives the next step, which ends the life of SQLite's own text.
      std::string var = name ? name : "";
      auto ref = io::SetPointRef::parse(var);
      // Other presets of the same machine type share the table; rows that do not name a zone's
      // set-points are passed over.
      if (!ref || ref->kind != io::SetPointRef::Kind::setPoints) continue;
      int zone = ref->zone;
      int element = sqlite3_column_int(q, 1);
      Limit l;
      l.absMin = sqlite3_column_double(q, 2);
      l.absMax = sqlite3_column_double(q, 3);
      l.min = sqlite3_column_double(q, 4);
      l.max = sqlite3_column_double(q, 5);
      l.level = sqlite3_column_int(q, 6);
      l.known = true;
      // A later row for the same zone and element replaces the earlier one.
      out[{zone, element}] = l;
    }
  }
  sqlite3_finalize(q);
  sqlite3_close(db);
  return out;
}

}  // namespace

Screens::Screens(StationLink& link, VariableService& vars, UserAdmin& users, ScreenSettings settings)
    : m_link(link), m_vars(vars), m_users(users), m_settings(std::move(settings)) {
  // Stays 0 when the number of machines cannot be read: the screens then run without machines
  // instead of failing to start.
  int count = 0;
  try {
    count = CInt(m_vars.read("parameter<.maschinenanzahl>"));
  } catch (const std::exception&) {
  }
  // Machine numbers count from 1, the vector from 0: machine n is m_machines[n - 1] everywhere
  // below.
  for (int n = 1; n <= count && n <= 99; ++n) {
    try {
      std::string bez = CStr(m_vars.read("parameter<.maschinenbez_" + std::to_string(n) + ">"));
      m_machines.push_back({bez, 24});
    } catch (const std::exception&) {
      // With no zones the placeholder is passed over by readZones(), and its empty designation
      // makes the "machine" message refuse it.
      m_machines.push_back({"", 0});  // keeps the numbering of the machines that follow
    }
  }
  m_history = std::make_unique<history::HistoryStore>(m_settings.historyFile);
  // The alarm model is built on the history store, so the store has to exist first.
  m_alarms = std::make_unique<AlarmModel>(*m_history, AlarmSettings{m_settings.deviationDelayMs});
  // What became of the history file at start is told at once, with the time of the start.
  watchHistory(std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count());
  m_work = std::make_unique<CostlyWork>();
}

// To be called when a session ends; otherwise its waiting work and its entries in both maps would
// stay behind.
void Screens::forget(uint64_t session) {
  m_work->forget(session);
  m_shown.erase(session);
  m_lastHash.erase(session);
}

// Empty for a machine number out of range, and also for a machine whose name could not be read at
// start.
std::string Screens::designation(const Station& s) const {
  if (s.machine < 1 || s.machine > static_cast<int>(m_machines.size())) return {};
  return m_machines[static_cast<size_t>(s.machine - 1)].designation;
}

Screens::~Screens() = default;

// Gives one reading per zone, machine by machine, valid or not. outputs may be null; if given, it
// gets one entry per reading in the same order, so that tick() can pair them by index.
std::vector<ZoneReading> Screens::readZones(std::vector<double>* outputs) {
  std::vector<ZoneReading> zones;
  for (const MachineInfo& m : m_machines) {
    for (int z = 1; z <= m.zones; ++z) {
      ZoneReading r;
      r.machine = m.designation;
      r.zone = z;
      double output = 0;
      try {
        // Both records are read before a field is used: live holds fault, state, actual value and
        // output at 0, 1, 4 and 5; sp holds the set-point and its lower and upper tolerance at 0,
        // 1 and 2.
        Variant live = m_vars.read(zoneVariable(m.designation, "_heiz_l_", z));
        Variant sp = m_vars.read(zoneVariable(m.designation, "_heiz_s_", z));
        r.fault = CInt(live.at(0));
        r.state = CInt(live.at(1));
        // A machine whose connection is down shows this fault on every zone: the host's own
        // "connection lost" alarm stands for them all, the zones keep what they had. Invalid,
        // stale and unmapped values are no history either (the error list names the first).
        if (r.fault >= kNoConnectionFault && r.fault <= kNotMappedFault) throw std::runtime_error("not live");
        r.actual = CDbl(live.at(4));
        output = CDbl(live.at(5));
        r.setPoint = CDbl(sp.at(0));
        r.lowerTolerance = CDbl(sp.at(1));
        r.upperTolerance = CDbl(sp.at(2));
      } catch (const std::exception&) {
        // A missing variable, a failed conversion and the faults 80 to 83 all end here. Fault and
        // state may already be filled in by then, so a reader must look at valid before any other
        // field.
        r.valid = false;
      }
      zones.push_back(r);
      // Pushed for invalid zones too, as 0 if the output was not reached; leaving one out would
      // shift the outputs of the zones behind it.
      if (outputs) outputs->push_back(output);
    }
  }
  return zones;
}

// The history's own state as the stations see it: its fault a host alarm, what happened to its
// file in the error list; alarms it did not take are written once it can.
void Screens::watchHistory(int64_t now) {
  // The order matters: the store looks after its file first, then the alarms it had not taken are
  // offered again, and the fault is asked for last, so the host alarm tells the state after both.
  m_history->maintain(now);
  m_alarms->flush();
  for (const std::string& notice : m_history->takeNotices()) m_link.report(notice);
  m_alarms->setHostFault("history", m_history->fault().has_value(), now);
  // Compared with the last generation seen, so one new file raises one alarm, not one per tick.
  if (m_history->generation() != m_historyGeneration) {
    // A new file was begun (the old one damaged or gone): an alarm that is over at once and
    // waits for someone to acknowledge it.
    m_historyGeneration = m_history->generation();
    m_alarms->setHostFault("historyNew", true, now);
    m_alarms->setHostFault("historyNew", false, now);
  }
}

// Alarms are judged before the history is written, and publishChanges() comes after
// watchHistory(), so that a fault of the store found in this tick still reaches the stations with
// it.
void Screens::tick(int64_t now) {
  std::vector<double> outputs;
  auto zones = readZones(&outputs);
  m_alarms->evaluate(zones, now);
  for (size_t i = 0; i < zones.size(); ++i) {
    const ZoneReading& z = zones[i];
    // An invalid zone leaves a gap in the history; its zeros would otherwise be drawn as real
    // temperatures.
    if (!z.valid) continue;
    // The tolerances are distances from the set-point, but the history keeps absolute limits:
    // set-point 200 with tolerances 5 and 10 is stored with the band 195 to 210.
    m_history->offer(z.machine, z.zone, now,
                     history::Sample{z.actual, z.setPoint, z.setPoint - z.lowerTolerance,
                                     z.setPoint + z.upperTolerance, outputs[i]});
  }
  watchHistory(now);
  if (now - m_lastPrune >= kPruneEveryMs && m_history->available()) {
    // Noted before the attempt, so a prune that fails is tried again in an hour and not with each
    // tick.
    m_lastPrune = now;
    try {
      m_history->prune(now, static_cast<int64_t>(m_settings.retentionDays) * kDayMs);
    } catch (const std::exception&) {
      watchHistory(now);  // the fault is told by the store
    }
  }
  publishChanges();
  // Tells a station its page and machine only when they differ from what it was last told.
  // footer() notes what it sends in the same map, which spares a second message here.
  for (const StationLink::Place& st : m_link.places()) {
    auto shown = std::make_pair(st.page, st.machine);
    auto it = m_shown.find(st.session);
    if (it != m_shown.end() && it->second == shown) continue;
    m_shown[st.session] = shown;
    m_link.send(st.session, {{"t", "station"}, {"page", st.page}, {"machine", st.machine}});
  }
}

// Answers true when the key opened a screen, and false when the key is left to the caller.
bool Screens::footer(const Station& s, int key, bool changePending) {
  // Keys 7 and 8 are the ones handle() asks about again before it answers a "trend" or "sheet"
  // request.
  static const std::map<int, const char*> screens = {{1, "panel"},  {2, "alarms"}, {3, "users"},
                                                     {7, "trends"}, {8, "sheet"},  {9, "machines"}};
  const char* name = nullptr;
  // Page and machine are taken from s as passed in, so s must already stand on the new page. The
  // key itself stays with the caller, hence false.
  if (key == 5 || key == 6) {
    // A new page: its zone marks at once, not with the next tick.
    m_shown[s.session] = {s.page, s.machine};
    m_link.send(s.session, {{"t", "station"}, {"page", s.page}, {"machine", s.machine}});
    return false;
  }
  if (key == 11) {
    if (changePending) return false;  // key 11 discards the pending change instead
    name = "ende";
  } else if (auto it = screens.find(key); it != screens.end()) {
    name = it->second;
  } else {
    return false;
  }
  // The "screen" message carries page and machine as well, so the next tick need not repeat them.
  m_shown[s.session] = {s.page, s.machine};
  m_link.send(s.session, {{"t", "screen"}, {"name", name}, {"page", s.page}, {"machine", s.machine}});
  return true;
}

// For faults found outside the tick: the change goes to the stations at once instead of waiting
// for the next second.
void Screens::hostFault(const std::string& key, bool active, int64_t now) {
  m_alarms->setHostFault(key, active, now);
  publishChanges();
}

// Built per station, since text and zone name depend on its language. An alarm with zone 0 belongs
// to no zone and gets an empty zone name and page 0; zone 7 gives page 6 / 6 + 1 = 2.
json Screens::alarmJson(const AlarmRecord& a, const std::string& lang) {
  std::string text = a.text;
  // A leading '@' marks a key into the text table. If the language has no text for it, the key
  // itself is shown, so the alarm does not appear blank.
  if (!text.empty() && text.front() == '@') {
    std::string t = m_link.text(lang, text.substr(1));
    text = t.empty() ? text : t;
  }
  return {{"id", a.id},
          {"machine", a.machine},
          {"zone", a.zone},
          {"zoneName", a.zone > 0 ? m_link.text(lang, zoneNameRef(a.machine, a.zone)) : std::string()},
          {"page", a.zone > 0 ? (a.zone - 1) / 6 + 1 : 0},
          {"source", a.source},
          {"number", a.number},
          {"text", text},
          {"state", a.state},
          {"raised", a.raised},
          {"returned", optionalTime(a.returned)},
          {"acknowledged", optionalTime(a.acknowledged)},
          {"by", a.acknowledgedBy}};
}

// Takes the waiting changes out of the model, so each goes out once. A station that joins later
// gets its state from greet() instead.
void Screens::publishChanges() {
  auto changes = m_alarms->takeChanges();
  if (changes.empty()) return;
  for (const Station& s : m_link.stations()) {
    for (const AlarmRecord& a : changes) {
      // Marks an alarm whose latest change is its own raising. The return time is checked too
      // because an alarm can be raised and over in the same millisecond, as "historyNew" is.
      bool fresh = a.raised == a.changed && a.state == "unack-active" && !a.returned;
      m_link.send(s.session, {{"t", "alarm"}, {"item", alarmJson(a, s.lang)}, {"new", fresh}});
    }
  }
}

// Sends the whole alarm list, open alarms first and without a limit, then past ones from the
// store. The ids keep an open alarm that is also in the store from being listed twice.
void Screens::greet(const Station& to) {
  json items = json::array();
  std::set<int64_t> ids;
  // Open alarms already collected stay in items if the store then fails, so the station still gets
  // those.
  try {
    for (const AlarmRecord& a : m_alarms->open()) {
      items.push_back(alarmJson(a, to.lang));
      ids.insert(a.id);
    }
    for (const AlarmRecord& a : m_history->alarms(kListLength))
      if (!ids.count(a.id)) items.push_back(alarmJson(a, to.lang));
  } catch (const std::exception&) {
    // The past alarms are not to be had now (the store's fault is an alarm of its own).
  }
  json machines = json::array();
  // Machines without a name are sent as empty texts, so that a place in the list still gives the
  // machine number.
  for (const MachineInfo& m : m_machines) machines.push_back(m.designation);
  m_link.send(to.session, {{"t", "alarms"}, {"items", items}, {"machines", machines}, {"machine", to.machine}});
}

// Logs the reason and tells it to the station. It returns nothing, which is why callers in
// handle() write "return refuse(...), true": a refused message is still a handled one.
void Screens::refuse(const Station& s, const std::string& what, const std::string& why) {
  host::log::session(s.session, "refused " + what + ": " + why);
  sendResult(s, what, false, why);
}

// Error and code are left out of the message when empty. The code is for cases the station must
// tell apart without reading the text, such as "notStored".
void Screens::sendResult(const Station& s, const std::string& what, bool ok, const std::string& error,
                         const std::string& code) {
  json r = {{"t", "screenResult"}, {"for", what}, {"ok", ok}};
  if (!error.empty()) r["error"] = error;
  if (!code.empty()) r["code"] = code;
  m_link.send(s.session, r);
}

// False means the message is not one of the screens' types and is left to the caller; anything
// refused here still answers true. msg must be a JSON object.
bool Screens::handle(const Station& s, const json& msg, int64_t now) {
  const std::string type = msg.value("t", "");
  static const std::set<std::string> mine = {"ack",   "alarmList", "trend", "trainingFault", "machine", "sheet",
                                             "users", "userSave",  "userRemove", "password"};
  if (!mine.count(type)) return false;

  if (type == "alarmList") {
    greet(s);
    return true;
  }
  if (type == "ack") {
    // The acknowledgement is stored under a user's name, so a login is needed besides the level.
    if (s.user.empty() || s.level < 1) return refuse(s, type, "acknowledging needs access level 1"), true;
    std::vector<AckFilter> filters;
    long long id = 0, zone = 0;
    std::string machine;
    // Only the first of id, ids, zone and all that is present counts; the others are not looked
    // at.
    if (msg.contains("id")) {
      if (!intField(msg, "id", 1, INT64_MAX, id)) return refuse(s, type, "bad alarm id"), true;
      filters.push_back({id, std::nullopt, std::nullopt});
    } else if (msg.contains("ids")) {
      const json& ids = msg["ids"];
      if (!ids.is_array() || ids.size() > kListLength * 2) return refuse(s, type, "bad alarm ids"), true;
      for (const json& x : ids) {
        if (!x.is_number_integer() || x.get<long long>() < 1) return refuse(s, type, "bad alarm id"), true;
        filters.push_back({x.get<int64_t>(), std::nullopt, std::nullopt});
      }
    } else if (msg.contains("zone")) {
      // Zone 0 is accepted here, unlike in a training fault, because alarms can belong to no zone.
      if (!stringField(msg, "machine", 32, machine) || !intField(msg, "zone", 0, 24, zone))
        return refuse(s, type, "bad zone"), true;
      filters.push_back({std::nullopt, machine, static_cast<int>(zone)});
    } else if (msg.contains("all")) {
      if (!msg["all"].is_boolean()) return refuse(s, type, "'all' is true or false"), true;
      if (!msg["all"].get<bool>()) return refuse(s, type, "nothing to acknowledge named"), true;
      // A filter with neither id, machine nor zone set stands for all alarms.
      filters.push_back({});
    } else {
      return refuse(s, type, "nothing to acknowledge named"), true;
    }
    json acknowledged = json::array();
    try {
      for (const AlarmRecord& a : m_alarms->acknowledgeAll(filters, s.user, now))
        acknowledged.push_back({{"id", a.id}, {"machine", a.machine}, {"zone", a.zone}, {"source", a.source},
                                {"number", a.number}, {"state", a.state}});
    } catch (const std::exception& e) {
      // Not stored, so not acknowledged: the alarms stay as every station shows them.
      std::string why = std::string("the acknowledgement could not be stored: ") + e.what();
      host::log::session(s.session, "refused ack: " + why);
      // The failed write may have changed the store's state, so its fault is looked up and
      // published now, before the station gets its answer. refuse() is not used because it carries
      // no code.
      watchHistory(now);
      publishChanges();
      sendResult(s, type, false, why, "notStored");
      return true;
    }
    // If nothing matched, no audit entry is written, but the station still gets ok.
    if (!acknowledged.empty()) m_link.audit(s, "alarm-ack", {{"alarms", acknowledged}});
    publishChanges();
    sendResult(s, type, true);
    return true;
  }
  if (type == "trend") {
    // What the station's footer offers, nothing more: its own machine's trend, with key 7.
    if (!s.keyActive(7)) return refuse(s, type, "the trends are not open to this station"), true;
    // False stands for a malformed request alone; trend() sends its other refusals itself and
    // answers true.
    if (!trend(s, msg)) return refuse(s, type, "malformed trend request"), true;
    return true;
  }
  if (type == "trainingFault") {
    long long zone = 0, fault = 0;
    if (s.level < 5) return refuse(s, type, "training faults need access level 5"), true;
    if (!intField(msg, "zone", 1, 24, zone) || !intField(msg, "fault", 0, 99, fault))
      return refuse(s, type, "bad zone or fault"), true;
    // The callback is set only where there is a simulated machine; calling an empty one would
    // throw.
    if (!trainingFault) return refuse(s, type, "no simulated machine"), true;
    if (!trainingFault(s.machine, static_cast<int>(zone), static_cast<int>(fault)))
      return refuse(s, type, "the simulated machine refused it"), true;
    std::string bez = s.machine >= 1 && s.machine <= static_cast<int>(m_machines.size())
                          ? m_machines[static_cast<size_t>(s.machine - 1)].designation
                          : "";
    // Fault 0 clears the zone's fault, so it gets an audit name of its own.
    m_link.audit(s, fault ? "training-fault" : "training-fault-cleared",
                 {{"machine", bez}, {"zone", zone}, {"fault", fault}});
    sendResult(s, type, true);
    return true;
  }
  if (type == "machine") {
    long long n = 0;
    // Without machines the upper limit is 0, so every number is refused.
    if (!intField(msg, "n", 1, static_cast<long long>(m_machines.size()), n))
      return refuse(s, type, "no such machine"), true;
    if (m_machines[static_cast<size_t>(n - 1)].designation.empty()) return refuse(s, type, "no such machine"), true;
    m_link.switchMachine(s.session, static_cast<int>(n));
    return true;
  }
  if (type == "sheet") {
    if (!s.keyActive(8)) return refuse(s, type, "the set-point sheet is not open to this station"), true;
    sheet(s, now);
    return true;
  }

  // Users: level 5 manages, everyone logged in changes their own password. A password hash
  // costs 64 MiB and a tenth of a second: one a second per station at most. Only a hash that is
  // really made counts, so a cheap refusal (a taken name, a short password) never blocks the next try.
  auto hashDue = [&] {
    // A session without an earlier hash gets 0 here, which means no wait. With a last hash at 10
    // 000, a try at 10 400 is refused and one at 11 000 goes through. When hashDue() answers
    // false, the refusal has already been sent.
    int64_t last = m_lastHash[s.session];
    if (last && now - last < kHashSpacingMs) return refuse(s, type, "one password change a second"), false;
    return true;
  };
  if (type == "password" && !s.user.empty()) {
    if (!hashDue()) return true;
    // Counted as soon as it is asked, before the old password is looked at, so wrong guesses are
    // spaced out as well.
    m_lastHash[s.session] = now;
  }
  auto userList = [&] {
    json items = json::array();
    for (const UserInfo& u : m_users.list()) items.push_back({{"name", u.name}, {"level", u.level}});
    m_link.send(s.session, {{"t", "users"}, {"items", items}});
  };
  if (type == "password") {
    changePassword(s, msg);
    return true;
  }
  // Guards everything below it. A message that needs no access level 5 has to be answered above
  // this line.
  if (s.level < 5 || s.user.empty()) return refuse(s, type, "managing users needs access level 5"), true;
  if (type == "users") {
    userList();
    return true;
  }
  if (type == "userSave") {
    std::string name, password;
    long long level = 0;
    if (!stringField(msg, "name", 64, name) || !intField(msg, "level", 0, 5, level))
      return refuse(s, type, "name and level expected"), true;
    // Without a password an existing user keeps the old one, and only the level changes.
    bool withPassword = msg.contains("password");
    if (withPassword && !stringField(msg, "password", 256, password)) return refuse(s, type, "bad password"), true;
    // Whether the user was there beforehand decides everything that follows: creating, resetting
    // the password or changing the level, and which audit entry is written.
    auto before = m_users.find(name);
    // Anlegen makes a new user only: changing one is the list's own business (level, reset).
    if (msg.value("create", false) == true && before) return refuse(s, type, "the user already exists"), true;
    // Applies to a password reset with a lower level too, as both go through this message.
    if (before && before->level >= 5 && level < 5) {
      // Somebody must be left to manage the users.
      auto users = m_users.list();
      bool another = std::any_of(users.begin(), users.end(), [&](const UserInfo& u) { return u.level >= 5 && u.name != name; });
      if (!another) return refuse(s, type, "the last user of access level 5 keeps that level"), true;
    }
    try {
      if (!before && !withPassword) return refuse(s, type, "a new user needs a password"), true;
      if (withPassword) {
        if (!hashDue()) return true;
        // A password the store refuses is refused before it is hashed: no hash, no spacing.
        m_users.save(name, static_cast<int>(level), password);
        m_lastHash[s.session] = now;
      }
      else m_users.setLevel(name, static_cast<int>(level));
    } catch (const std::exception& e) {
      return refuse(s, type, e.what()), true;
    }
    json entry = {{"name", name}, {"level", level}};
    // A reset that also changes the level is logged as "user-password-reset"; oldLevel 3 beside
    // level 4 is then what shows the change.
    if (before) entry["oldLevel"] = before->level;
    m_link.audit(s, !before ? "user-created" : withPassword ? "user-password-reset" : "user-level", entry);
    sendResult(s, type, true);
    userList();
    return true;
  }
  if (type == "userRemove") {
    std::string name;
    if (!stringField(msg, "name", 64, name)) return refuse(s, type, "name expected"), true;
    // The one who removes came in with access level 5, so keeping them also leaves somebody to
    // manage the users.
    if (name == s.user) return refuse(s, type, "a user cannot remove themselves"), true;
    if (!m_users.remove(name)) return refuse(s, type, "no such user"), true;
    m_link.audit(s, "user-removed", {{"name", name}});
    sendResult(s, type, true);
    userList();
    return true;
  }
  return false;
}

void Screens::changePassword(const Station& s, const json& msg) {
  std::string old, fresh;
  if (s.user.empty()) return refuse(s, "password", "nobody is logged in");
  if (!stringField(msg, "old", 256, old) || !stringField(msg, "new", 256, fresh))
    return refuse(s, "password", "old and new password expected");
  // The user may have been removed by another station while still logged in here.
  if (!m_users.find(s.user)) return refuse(s, "password", "the user is no longer there");
  // The answer comes through the callback, maybe after this call has returned, so s is captured as
  // a copy. A wrong old password adds an audit entry; o.error decides between refusal and success.
  m_users.changePassword(s.user, old, fresh, s.client, [this, s](UserAdmin::PasswordOutcome o) {
    if (o.wrongPassword) m_link.audit(s, "password-change-refused", {{"name", s.user}});
    if (!o.error.empty()) return refuse(s, "password", o.error);
    m_link.audit(s, "password-changed", {{"name", s.user}});
    sendResult(s, "password", true);
  });
}

// Checks the request, collects what the file does not hold yet and queues the read. The points are
// shared out among the zones, so more zones means fewer columns each; an empty zone list keeps the
// full number and avoids a division by zero. The times stop at half the int64 range so that sums
// and differences of two cannot overflow.
bool Screens::trend(const Station& s, const json& msg) {
  long long req = 0, from = 0, to = 0, columns = 0;
  std::string machine;
  if (!intField(msg, "req", 0, INT32_MAX, req) || !stringField(msg, "machine", 32, machine) ||
      !intField(msg, "from", 0, INT64_MAX / 2, from) || !intField(msg, "to", 0, INT64_MAX / 2, to) ||
      !intField(msg, "columns", 1, kMaxColumns, columns) || to < from || !msg.contains("zones") ||
      !msg["zones"].is_array() || msg["zones"].size() > kMaxTrendZones)
    return false;
  std::vector<int> zones;
  for (const json& zj : msg["zones"]) {
    if (!zj.is_number_integer() || zj.get<int>() < 1 || zj.get<int>() > 24) return false;
    zones.push_back(zj.get<int>());
  }
  // The station may have changed machines since it asked; the name in the request shows that, and
  // the wrong machine's curve is not sent.
  if (machine != designation(s)) {
    refuse(s, "trend", "not this station's machine");
    return true;
  }
  // Many zones share the points an answer may carry.
  int perZone = zones.empty() ? static_cast<int>(columns)
                              : std::min<int>(static_cast<int>(columns), kMaxTrendPoints / static_cast<int>(zones.size()));
  // The batch not yet committed (the last seconds) goes with the read: the worker's
  // connection sees only what is in the file.
  std::vector<std::vector<std::pair<int64_t, history::Sample>>> unwritten;
  // One batch per zone in the order of zones; the job pairs them by index.
  for (int zone : zones) unwritten.push_back(m_history->unwritten(machine, zone));
  auto job = [this, s, req, from, to, perZone, machine, zones, unwritten = std::move(unwritten),
              file = m_settings.historyFile] {
    // The time starts when the job runs, not when it was queued, and is one budget for all zones
    // together.
    auto deadline = std::chrono::steady_clock::now() + kReadBudget;
    json out = json::array();
    std::string error;
    try {
      history::HistoryReader reader(file);
      for (size_t i = 0; i < zones.size(); ++i) {
        int zone = zones[i];
        std::vector<history::Bucket> buckets = reader.read(machine, zone, from, to, perZone, deadline, unwritten[i]);
        json t = json::array(), amin = json::array(), amax = json::array(), sp = json::array(), lo = json::array(),
             hi = json::array(), ymin = json::array(), ymax = json::array();
        for (const auto& b : buckets) {
          // Two points a column: where it begins and where it ends.
          for (int i = 0; i < 2; ++i) {
            // The values are the same at both points, so a column is drawn as a flat piece: 3
            // buckets give 6 entries in each array. All arrays must stay equally long, since they
            // are matched by index.
            t.push_back(i ? b.last : b.first);
            amin.push_back(b.actualMin);
            amax.push_back(b.actualMax);
            sp.push_back(b.setPoint);
            lo.push_back(b.lower);
            hi.push_back(b.upper);
            ymin.push_back(b.outputMin);
            ymax.push_back(b.outputMax);
          }
        }
        // Added once a zone has been read completely, so a later failure leaves the zones before
        // it in the answer.
        out.push_back({{"zone", zone}, {"t", t}, {"actualMin", amin}, {"actualMax", amax}, {"setPoint", sp},
                       {"lower", lo}, {"upper", hi}, {"outputMin", ymin}, {"outputMax", ymax}});
      }
    } catch (const history::HistoryReader::TooCostly& e) {
      error = e.what();
    } catch (const std::exception& e) {
      // A history that cannot be read shows empty lines, as a zone without samples does.
      host::log::line(std::string("history: ") + e.what());
    }
    if (!error.empty()) {
      // The job must not talk to the station itself; the refusal is handed back through later(),
      // with copies of what it needs.
      m_link.later([this, s, error] { refuse(s, "trend", error); });
      return;
    }
    // Turned into text on the worker, as it can be large. Bytes that are not valid UTF-8 are
    // replaced; by default dump() would throw on them. "columns" tells the number used per zone,
    // which can be less than was asked, and "req" lets the station match the answer to its
    // request.
    std::string text = json{{"t", "trend"}, {"req", req}, {"machine", machine}, {"from", from}, {"to", to},
                            {"columns", perZone}, {"zones", out}}
                           .dump(-1, ' ', false, json::error_handler_t::replace);
    m_link.later([this, session = s.session, text = std::move(text)]() mutable { m_link.sendText(session, std::move(text)); });
  };
  // A full queue is told at once, so the station does not wait for an answer that will not come.
  if (m_work->submit(s.client, s.session, std::move(job)) == CostlyWork::Queued::full)
    refuse(s, "trend", "the host is busy; try again");
  return true;
}

// Sent in one message when the job is done. A station without a valid machine gets just the
// heading, with no "machine" and no "zones".
void Screens::sheet(const Station& s, int64_t now) {
  json out = {{"t", "sheet"}, {"user", s.user}, {"level", s.level}, {"time", now}, {"printed", plainTime(now)}};
  if (s.machine < 1 || s.machine > static_cast<int>(m_machines.size())) return m_link.send(s.session, out);
  const MachineInfo& m = m_machines[static_cast<size_t>(s.machine - 1)];
  out["machine"] = m.designation;
  // The set-points as they are now, here; the limits from the preset database elsewhere.
  std::vector<json> values;
  std::vector<std::string> titles;
  for (int z = 1; z <= m.zones; ++z) {
    json v = json::array();
    try {
      // If any of the six elements cannot be read, the whole zone goes out with null values but
      // keeps its name, so a row is never half filled. A lower tolerance of 5 is sent as -5.
      Variant sp = m_vars.read(zoneVariable(m.designation, "_heiz_s_", z));
      // As the panel shows them: the lower tolerance as a negative deviation, which is also
      // what its limits are for.
      for (int e = 0; e < 6; ++e) v.push_back(e == 1 ? -CDbl(sp.at(e)) : CDbl(sp.at(e)));
    } catch (const std::exception&) {
      v = nullptr;
    }
    values.push_back(std::move(v));
    // The zone's name as the panel shows it, in the station's language.
    titles.push_back(m_link.text(s.lang, zoneNameRef(m.designation, z)));
  }
  // The designation and the file name are copied and the rest is moved in, so the job holds no
  // reference to m_machines or to this call.
  auto job = [this, session = s.session, out = std::move(out), values = std::move(values), titles = std::move(titles),
              bez = m.designation, file = m_settings.presetFile]() mutable {
    auto limits = readLimits(file, bez);
    json zones = json::array();
    for (size_t i = 0; i < values.size(); ++i) {
      int z = static_cast<int>(i) + 1;
      json lims = json::array();
      for (int e = 0; e < 6; ++e) {
        auto it = limits.find({z, e});
        // A missing limit is a null in its place, so that limits[e] keeps belonging to values[e].
        if (it == limits.end()) lims.push_back(nullptr);
        else
          lims.push_back({{"min", it->second.min}, {"max", it->second.max}, {"level", it->second.level},
                          {"absMin", it->second.absMin}, {"absMax", it->second.absMax}});
      }
      zones.push_back({{"zone", z}, {"title", titles[i]}, {"values", std::move(values[i])}, {"limits", lims}});
    }
    out["zones"] = zones;
    std::string text = out.dump(-1, ' ', false, json::error_handler_t::replace);
    m_link.later([this, session, text = std::move(text)]() mutable { m_link.sendText(session, std::move(text)); });
  };
  if (m_work->submit(s.client, s.session, std::move(job)) == CostlyWork::Queued::full)
    refuse(s, "sheet", "the host is busy; try again");
}

}  // namespace tavrel::screens
