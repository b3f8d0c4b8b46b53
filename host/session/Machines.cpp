// The stations and the machines' process connections: a header flag while a machine is not
// connected or sends bad data, bad data in the error list, confirmed and failed set-point
// writes in the audit trail, and a panel refresh as soon as new live values arrived (the
// panel's own timer ticks once a second; the machine is polled faster than that).
#include <algorithm>
#include <unordered_map>

#include "host/core/PanelView.h"
#include "host/core/ValueJson.h"
#include "host/io/ProcessIo.h"
#include "host/log/Log.h"
#include "host/session/Sessions.h"
#include "platform/companions/Companions.h"
#include "platform/controls/Controls.h"
#include "platform/system/Services.h"

namespace tavrel::host {

namespace {

// Where a machine is reached (a broker's address and prefix, a controller's address) and why
// it is not are for logged-in users; a station where nobody is logged in sees the state only.
nlohmann::json statusJson(const io::MachineStatus& s, bool details) {
  nlohmann::json zones = nlohmann::json::array();
  for (io::Quality q : s.zones) zones.push_back(io::qualityName(q));
  nlohmann::json j = {{"designation", s.designation}, {"kind", io::kindName(s.kind)}, {"connected", s.connected},
                      {"invalidZones", s.invalidZones}, {"zones", zones}};
  if (details) {
    j["connection"] = s.connection;
    j["reason"] = s.reason.text();  // for a station that has no words for the code
    j["why"] = io::reasonJson(s.reason);
  }
  return j;
}

}  // namespace

Sessions::json Sessions::machinesMessage(const Session& to) const {
  json items = json::array();
  if (m_io)
    for (const auto& s : m_io->status()) items.push_back(statusJson(s, !to.user().empty()));
  return {{"t", "machines"}, {"items", items}};
}

void Sessions::connectMachines(io::ProcessIo& io) {
  m_io = &io;
  io.setGate(this);
  io.origin = [this]() -> uint64_t { return m_current.get() ? m_current.get()->id : 0; };
  io.onStatus = [this](const io::MachineStatus& s) {
    log::line("machine " + s.designation + " (" + s.connection + "): " +
              (s.connected ? (s.invalidZones.empty() ? "connected" : "connected, bad data in some zones")
                           : "not connected: " + s.reason.text()));
    for (auto& [id, session] : m_registry.all()) m_publisher.sendTo(*session, machinesMessage(*session));
  };
  // The English goes as the description (the log's words, and a station's without words for
  // the code); `why` lets each station say it in its language.
  io.onProblem = [this](const std::string& bez, const io::Reason& why) {
    m_publisher.broadcast(m_registry.all(), {{"t", "error"},
                                       {"item",
                                        {{"time", isoTimeNow()},
                                         {"number", 0},
                                         {"description", why.text()},
                                         {"why", io::reasonJson(why)},
                                         {"source", bez},
                                         {"procedure", "process connection"}}}});
  };
  io.onWritten = [this](const io::WriteResult& w) {
    Session* s = byId(w.origin);
    json entry = {{"machine", w.designation}, {"zone", w.zone}, {"old", toJson(w.before)}, {"new", toJson(w.requested)}};
    // An overwrite the operator chose after being asked goes with the first outcome of the write.
    if (json o = takeOverrides(s, w.designation, w.zone); !o.empty()) entry["overrode"] = o;
    // The trail and the operator learn each outcome as it is: the success only once the
    // machine shows it, and of a write that may still land, that it may.
    const char* event = "set-points";
    const char* key = nullptr;
    const char* fallback = "";
    switch (w.outcome) {
      case io::Outcome::Confirmed: break;
      case io::Outcome::Refused:
        event = "set-points-refused", key = "Standard.15105", fallback = "The set-points were not written:";
        break;
      case io::Outcome::Unconfirmed:
        event = "set-points-unconfirmed", key = "Standard.15103",
        fallback = "The machine has not confirmed the new set-points yet; they may still be applied. Tavrel keeps checking:";
        break;
      case io::Outcome::AppliedLate:
        event = "set-points-applied-late", key = "Standard.15106", fallback = "The machine has now applied the set-points:";
        break;
      case io::Outcome::Failed:
        event = "set-points-failed", key = "Standard.15102", fallback = "The machine did not confirm the new set-points:";
        break;
    }
    if (w.outcome != io::Outcome::Confirmed) {
      entry["now"] = toJson(w.now);
      if (!w.reason.empty()) entry["reason"] = w.reason.text();
    }
    audit(s, event, std::move(entry));
    if (!key || !s) return;
    SessionScope scope(m_current, s);  // the operator's language
    std::string lead = textStore().lookup(key).value_or(fallback) + " " + w.designation + " " + std::to_string(w.zone);
    json item = {{"time", isoTimeNow()},
                 {"number", io::kNotConnectedError},
                 {"description", w.reason.empty() ? lead : lead + " (" + w.reason.text() + ")"},
                 {"source", w.designation},
                 {"procedure", "WerteSchreiben"}};
    // The station puts the reason in its words after `lead`.
    if (!w.reason.empty()) item["lead"] = lead, item["reason"] = w.reason.text(), item["why"] = io::reasonJson(w.reason);
    m_publisher.sendTo(*s, {{"t", "error"}, {"item", std::move(item)}});
  };
  io.onLive = [this](const std::string& bez) {
    // Several readings may wait in the queue: the stations refresh once after them.
    if (!m_refreshDue.insert(bez).second) return;
    m_loop.post([this, bez] {
      m_refreshDue.erase(bez);
      refreshMachine(bez);
    });
  };
}

namespace {

// The number of the machine a station chose, as its variable holds it; none: no variable.
std::optional<std::string> machineNumber(const Session& s) {
  auto it = s.local.variables().find("Ch-1.intern<.aktuelle_maschine>");
  if (it == s.local.variables().end()) return std::nullopt;
  const Variant& m = it->second;
  return m.type() == VarType::Integer ? std::to_string(m.rawInteger())
         : m.type() == VarType::Long  ? std::to_string(m.rawLong())
                                      : "";
}

}  // namespace

std::string Sessions::designationOf(const std::string& number) const {
  const auto& vars = m_services.image().variables();
  auto d = vars.find("parameter<.maschinenbez_" + number + ">");
  return d != vars.end() && d->second.isString() ? d->second.rawString() : std::string();
}

std::string Sessions::machineOf(const Session& s) const {
  auto number = machineNumber(s);
  return number ? designationOf(*number) : std::string();
}

size_t Sessions::KeyHash::operator()(const std::vector<const void*>& k) const {
  size_t h = k.size();
  for (const void* p : k) h = h * 31 + std::hash<const void*>{}(p);
  return h;
}

// A first panel whose run reported a fault or waited is not taken from: each of the others
// then runs for itself and reports its own.
void Sessions::alike(Session& s, Alike& done, std::vector<const void*> key,
                     const std::function<bool(HostedControl& first)>& take, const std::function<void()>& own) {
  if (!key.empty())
    if (auto it = done.find(key); it != done.end())
      if (Session* first = byId(it->second.first); first && first->panel.get() == it->second.second && take(*first->panel))
        return;
  const uint64_t reports = m_reportCount;
  own();
  if (!key.empty() && !s.busy() && m_reportCount == reports) done.emplace(std::move(key), std::pair{s.id, s.panel.get()});
}

// Panels alike (the same page of the same machine, showing the same) refresh once: the first
// one ticks and the others take its result.
void Sessions::tickAlike(Session& s, Alike& ticked) {
  if (!s.panel || s.busy()) return;
  alike(
      s, ticked, s.panel->refreshKey(),
      [&](HostedControl& first) {
        if (!s.panel->refreshLike(first)) return false;
        m_timers.schedule(s);  // the next tick counts from here
        return true;
      },
      [&] { refreshNow(s); });  // and the next tick counts from here
}

bool Sessions::ticks(const Session& s) const {
  return s.panel && s.timer && s.timerWasEnabled && !s.busy() && !s.connections.empty() && s.timer->Enabled() &&
         s.timer->Interval() > 0;
}

void Sessions::refreshMachine(const std::string& bez) {
  Alike ticked;
  std::vector<uint64_t> ids;
  std::map<std::string, bool> shows;  // by machine number: whether it is this machine
  for (auto& [id, s] : m_registry.all()) {
    // A station in the middle of a procedure gets the values at its next tick.
    if (!ticks(*s)) continue;
    auto number = machineNumber(*s);
    if (!number) continue;
    auto it = shows.find(*number);
    if (it == shows.end()) it = shows.emplace(*number, designationOf(*number) == bez).first;
    if (it->second) ids.push_back(id);
  }
  for (uint64_t id : ids)
    if (Session* s = byId(id)) tickAlike(*s, ticked);
}

bool Sessions::refuseAccept(Session& s) {
  if (!m_io) return false;
  std::string bez = machineOf(s);
  if (m_io->connected(bez)) return false;
  if (!facts(s).changePending) return false;
  audit(&s, "set-points-refused", {{"machine", bez}, {"reason", "no connection"}});
  // Nothing waits for the connection: the edits go now, so that no later accept writes them
  // on the side.
  if (auto* f = findControl<BrenloFußzeile::Fußzeile>(*s.panel, "Fußzeile"); f && f->Aktiv(11)) f->click(11);
  SessionScope scope(m_current, &s);
  m_procedures.showBox(textStore().lookup("Standard.15101").value_or(
              "No connection to the machine: the set-points were not accepted and the changes were discarded.") +
          " (" + bez + ")");
  return true;
}

bool Sessions::refuseEdit(Session& s, int zoneOnPage) {
  if (!m_io || zoneOnPage < 1 || zoneOnPage > 6) return false;
  std::string bez = machineOf(s);
  int page = std::max(1, facts(s).page);
  std::string why = m_io->editRefusal(bez, (page - 1) * 6 + zoneOnPage);
  if (why.empty()) return false;
  SessionScope scope(m_current, &s);
  m_procedures.showBox(why);
  return true;
}

}  // namespace tavrel::host
