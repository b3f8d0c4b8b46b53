#include "host/session/Sessions.h"

#include <algorithm>
#include <thread>

#include "host/core/ValueJson.h"
#include "host/io/ProcessIo.h"
#include "host/log/Log.h"
#include "platform/dao/Dao.h"
#include "platform/system/Services.h"

namespace tavrel::host {

namespace {

using json = nlohmann::json;

constexpr auto kAnonymousLinger = std::chrono::minutes(2);  // unconnected session without a user
constexpr auto kIdleWarning = std::chrono::seconds(30);         // countdown before the idle logout
constexpr auto kHeartbeat = std::chrono::milliseconds(500);  // logins, users, presets
constexpr unsigned kStationsEvery = 4;                        // beats between looks at the kept stations
// A browser gives up on a host it has not heard from for 1.5 s. A tab that got nothing for
// kQuiet gets a beat, looked for every kBeatCheck: at most 1.15 s of silence, and a panel
// whose refresh sends every second needs no beats between its deltas.
constexpr auto kBeatCheck = std::chrono::milliseconds(100);
constexpr auto kQuiet = std::chrono::milliseconds(1050);
constexpr auto kBusyPause = std::chrono::milliseconds(20);

}  // namespace

void CurrentSession::enter(Session* s) {
  m_current = s;
  m_image.setLocalScope(s ? &s->local : nullptr);
  if (s && !s->lang.empty()) textStore().setLanguage(s->lang);
}

Sessions::Sessions(Parts parts)
    : m_options(parts.options),
      m_services(parts.services),
      m_module(parts.module),
      m_loop(parts.loop),
      m_out(parts.out),
      m_users(parts.users),
      m_audit(parts.audit),
      m_checks(parts.checks),
      m_current(parts.services.image()),
      m_publisher(parts.out, parts.services, parts.audit, m_current, parts.options),
      m_registry(parts.options, parts.out, std::move(parts.secret), textStore().language()),
      m_procedures(m_registry, parts.loop, m_current, m_publisher),
      m_timers(m_registry, m_procedures, parts.loop),
      m_dispatch(m_registry, m_procedures, parts.loop, m_current, *this),
      m_stationsFile(parts.services.tree().resolve("Host\\stations.json")),
      m_writeChecks(parts.services.tree().resolve("Tavrel\\Tavrel.mdb")),
      m_presetsFile(parts.services.tree().resolve("Tavrel\\Tavrel.mdb")) {
  m_registry.onSessionGone = [this](Session& s) {
    dropPanel(s);
    if (m_sessionGone) m_sessionGone(s.id);
  };
  // Every end of a logged-in login is in the trail, also one that expired unconnected.
  m_registry.onLoginExpired = [this](Login& l) { audit(&l, "logout", {{"reason", "expired"}}); };
  m_procedures.onIdle = [this](Session& s) { procedureEnded(s); };
  m_procedures.onActive = [this](Session& s) { mayTell(s); };
  m_dispatch.onInput = [this](Session& s) { mayTell(s); };
  m_publisher.onTimerChanged = [this](Session& s) { m_timers.schedule(s); };
  std::error_code ec;
  m_presetsStamp = std::filesystem::last_write_time(m_presetsFile, ec);
  m_services.onWrite = [this](const std::string& name, const Variant& value) { onVariableWrite(name, value); };
  // An error report goes to the station whose procedure failed and to the service stations,
  // not to everyone; below the service level without the installation's paths.
  m_services.onReport = [this](const ReportRecord& r) {
    ++m_reportCount;
    json item = {{"time", isoTimeNow()}, {"number", r.number}, {"description", r.description},
                 {"source", r.source}, {"procedure", r.procedure}};
    Session* cause = m_current.get();
    for (auto& [id, s] : m_registry.all()) {
      if (s->level() >= 5) {
        m_publisher.sendTo(*s, {{"t", "error"}, {"item", item}});
      } else if (s.get() == cause) {
        json own = item;
        own["description"] = Publisher::withoutPaths(r.description);
        own["source"] = Publisher::withoutPaths(r.source);
        m_publisher.sendTo(*s, {{"t", "error"}, {"item", own}});
      }
    }
  };
  for (const auto& [name, value] : m_services.image().variables())
    if (auto ref = io::SetPointRef::parse(name); ref && ref->kind == io::SetPointRef::Kind::setPoints) m_setPoints[name] = value;
  addPanelMessages(*this);
  loadStations();
}

Sessions::~Sessions() {
  saveStations();  // a host that stops brings its tabs back where they were
  dao::setBusyWait(nullptr);
  for (auto& [id, s] : m_registry.all()) dropPanel(*s);
  m_registry.onSessionGone = nullptr;
  m_registry.onLoginExpired = nullptr;
  m_current.enter(nullptr);
  m_services.onWrite = nullptr;
  if (m_io) m_io->setGate(nullptr);
  m_services.onReport = nullptr;
}

void Sessions::start() {
  m_loop.afterEach([this] {
    refreshSetPoints();
    m_publisher.flush(m_registry);
    tellOvertaken();
  });
  // A save that meets a locked database waits inside its own procedure; elsewhere (a tool,
  // the loop's own stack) it sleeps as the engine would.
  dao::setBusyWait([this](std::chrono::milliseconds) {
    if (!m_procedures.pause(kBusyPause)) std::this_thread::sleep_for(kBusyPause);
    return true;
  });
  // A write check that meets a locked database waits only in the writing procedure; outside
  // one it gives up at once (and refuses, saying so) rather than hold up every station.
  m_writeChecks.waitWith([this](std::chrono::milliseconds) { return pauseProcedure(kBusyPause); });
  m_loop.addTimer(kHeartbeat, [this] { heartbeat(); });
  m_loop.addTimer(kBeatCheck, [this] { m_publisher.heartbeat(m_registry.all(), kQuiet); });
  m_timers.start();
}

// --- connections -------------------------------------------------------------------------

void Sessions::opened(uint64_t connection, const std::string& token, const std::string& tab) {
  uint64_t loginId = m_registry.loginOfToken(token);
  uint64_t sessionId = m_registry.connect(connection, loginId, tab);
  m_loop.post([this, connection, loginId, sessionId, tab] { attach(connection, loginId, sessionId, tab); });
}

void Sessions::closed(uint64_t connection) {
  m_registry.disconnect(connection);
  m_dispatch.closed(connection);
  m_loop.post([this, connection] { detach(connection); });
}

void Sessions::attach(uint64_t connection, uint64_t loginId, uint64_t sessionId, const std::string& tab) {
  Login* l = loginById(loginId);
  Session* s = l ? byId(sessionId) : nullptr;
  if (l && !s) {
    s = m_registry.createSession(*l, sessionId);
    if (s) takeKeptTab(*s, tab);  // a tab from before a restart finds its place again
  }
  if (!l || !s) return m_registry.refuse(connection, l ? "full" : "nosession");
  m_registry.attach(connection, *s);
  if (!s->panel && !s->busy()) {
    buildPanel(*s);
    restorePage(*s);
    m_publisher.sendSnapshot(*s);  // its only browser
  } else {
    m_publisher.sendSnapshot(*s, connection);
  }
  tellOvertaken(*s, connection);
  if (!s->keptLost.empty()) {
    m_publisher.sendTo(*s, {{"t", "restarted"}, {"lost", s->keptLost}});
    s->keptLost.clear();
  }
  if (m_io && !m_io->status().empty()) m_out.send(connection, Publisher::dump(machinesMessage(*s)));
}

// --- the life of a login ---------------------------------------------------------------------

std::vector<uint64_t> Sessions::endLogin(Login& l, LoginEnd why) {
  static const char* const reasons[] = {"operator", "idle", "user removed", "login of another user"};
  const char* reason = reasons[static_cast<int>(why)];
  // Each tab is told which of its pending changes go with its panel, and the trail keeps
  // them, under the user who made them.
  std::map<uint64_t, json> told;
  for (uint64_t sid : l.sessions)
    if (Session* s = byId(sid)) {
      json& t = told[sid] = {{"t", "loggedOut"}, {"reason", reason}};
      SessionScope scope(m_current, s);  // named in the tab's language
      if (auto names = pendingNames(*s); !names.empty() && !l.user.empty()) {
        t["discarded"] = names;
        audit(s, "discard", {{"reason", reason}, {"setPoints", names}});
      }
    }
  if (!l.user.empty()) audit(&l, "logout", {{"reason", reason}});
  l.user.clear();
  l.level = 0;
  l.idleWarned = false;
  // Another user's login goes on with its own token, rights and tabs' panels (finishLogin).
  if (why == LoginEnd::otherUser) return {};
  for (uint64_t sid : l.sessions)
    if (Session* s = byId(sid)) m_publisher.sendTo(*s, told[sid]);
  auto old = m_registry.rotateToken(l);
  loginChanged(l);
  return old;
}

void Sessions::loginChanged(Login& l) {
  for (uint64_t sid : l.sessions) {
    Session* s = byId(sid);
    if (!s) continue;
    if (s->panel || s->busy()) buildPanel(*s);
    if (s->due != Due::rebuild) m_publisher.sendSnapshot(*s);
  }
}

void Sessions::procedureEnded(Session& s) {
  if (s.due == Due::rebuild) {
    buildPanel(s);
    m_publisher.sendSnapshot(s);
  }
  if (s.due == Due::refresh) refresh(s);
}

// --- footer keys of the host's screens ----------------------------------------------------------

void Sessions::ownFooterKeys(std::span<const int> keys, FooterAction action) {
  for (int k : keys) m_footerKeys[k] = action;
}

void Sessions::footerKey(Session& s, int key, bool changePending) {
  if (auto it = m_footerKeys.find(key); it != m_footerKeys.end()) it->second(s, key, changePending);
}

// --- audit -------------------------------------------------------------------------------

void Sessions::audit(Session* s, const std::string& event, json entry) {
  if (s) {
    entry["user"] = s->user();
    entry["session"] = s->id;
  }
  json line = m_audit.record(event, std::move(entry));
  if (line.value("folded", false)) return;  // counted, not written
  if (m_audit.fault()) return auditFault(s, event);
  m_publisher.toService(m_registry.all(), {{"t", "audit"}, {"item", line}});
}

void Sessions::audit(Login* l, const std::string& event, json entry) {
  if (l) {
    entry["user"] = l->user;
    entry["login"] = l->id;
  }
  json line = m_audit.record(event, std::move(entry));
  if (line.value("folded", false)) return;
  if (m_audit.fault()) return auditFault(nullptr, event);
  m_publisher.toService(m_registry.all(), {{"t", "audit"}, {"item", line}});
}

void Sessions::onVariableWrite(const std::string& name, const Variant& value) {
  auto ref = io::SetPointRef::parse(name);
  if (!ref || ref->kind != io::SetPointRef::Kind::setPoints) return;
  Variant old = m_setPoints.count(name) ? m_setPoints[name] : Variant::null();
  m_setPoints[name] = value;
  if (old == value) return;  // rewritten unchanged with the rest of the page
  m_setPointsOf.insert(ref->machine);  // its panels read it after this message (never inside a write)
  noteWriter(name, old, value);
  // A connected machine's write is audited when the machine has confirmed it (Machines.cpp).
  if (m_io && m_io->manages(name)) return;
  json entry = {{"machine", ref->machine}, {"zone", ref->zone}, {"old", toJson(old)}, {"new", toJson(value)}};
  // The operator saw another's value and overwrote it on purpose.
  if (json o = takeOverrides(m_current.get(), ref->machine, ref->zone); !o.empty()) entry["overrode"] = o;
  audit(m_current.get(), "set-points", std::move(entry));
}

bool Sessions::admit(const io::SetPointRef& ref, const Variant& old, Variant& value) {
  Session* s = m_current.get();
  if (!s) return true;  // the machine's own values (simulator, process connection, script)
  // The users file as it is now: a level lowered there counts at this write, not only once the
  // host's next look has brought the login in line.
  int level = s->level();
  try {
    if (!s->user().empty()) {
      m_users.refresh();
      auto u = m_users.find(s->user());
      level = u ? std::min(level, u->level) : 0;
    }
  } catch (const UserError&) {
    // An unreadable file: the login keeps what it had (and logins wait for a readable one).
  }
  auto refused = m_writeChecks.check(ref.machine, ref.name(), level, old, value);
  if (refused.empty()) return true;
  for (const auto& r : refused)
    audit(s, "write-refused", {{"machine", ref.machine}, {"zone", ref.zone}, {"setPoint", r.setPoint},
                               {"value", r.value}, {"reason", r.reason}});
  // The writer's panel reads back what the machine holds; the operator is told why, once
  // the procedure that wrote has ended (a box inside the write would let others in between).
  m_setPointsOf.insert(ref.machine);
  uint64_t id = s->id;
  bool unchecked = refused.front().unchecked;
  m_loop.post(
      [this, id, unchecked] {
        Session* x = byId(id);
        if (!x || !x->panel) return;
        m_procedures.run(*x, [unchecked] {
          messageBox().show(unchecked ? textStore().lookup("Standard.15021").value_or(
                                            "Set-points not written: the preset database could not be read")
                                      : textStore().lookup("Standard.15020").value_or(
                                            "Set-points not written: the access level or the limits do not allow them now"));
        });
      },
      id);
  return old.isArray();  // without an array to keep, nothing is written
}

void Sessions::watchPresets() {
  std::error_code ec;
  auto stamp = std::filesystem::last_write_time(m_presetsFile, ec);
  if (ec || stamp == m_presetsStamp) return;
  m_presetsStamp = stamp;
  for (auto& [id, s] : m_registry.all()) {
    if (!s->panel || s->busy()) continue;
    uint64_t sid = id;
    m_procedures.run(*s, [this, sid] {
      Session* x = byId(sid);
      if (!x || !x->panel) return;
      // The page's presets anew, then which set-points this station may edit.
      x->panel->invoke("IniLesen");
      x->panel->invoke("EingabeDarstellen");
    });
  }
}

// --- the machine's set-points, on every panel ------------------------------------------------

// Only the panels that show a machine whose set-points changed read them; a panel whose
// machine is not known yet reads them all the same. The deltas go to the network thread in
// chunks as the panels have read, so the first stations do not wait for the last.
void Sessions::refreshSetPoints() {
  if (!m_allSetPoints && m_setPointsOf.empty()) return;
  const bool all = m_allSetPoints;
  std::set<std::string> machines;
  machines.swap(m_setPointsOf);
  m_allSetPoints = false;
  std::vector<uint64_t> ids;
  for (auto& [id, s] : m_registry.all()) {
    if (!s->panel) continue;  // a new panel reads them anyway
    if (!all) {
      std::string m = facts(*s).machine;
      if (!m.empty() && !machines.count(m)) continue;
    }
    s->owe(Due::refresh);
    ids.push_back(id);
  }
  // The bars take their colours against the new set-points with them, in the same message:
  // not a second one at the next tick.
  constexpr size_t kChunk = 64;
  size_t done = 0;
  Alike read, ticked;
  for (uint64_t id : ids) {
    Session* s = byId(id);
    if (!s) continue;
    readAlike(*s, read);
    if (ticks(*s)) tickAlike(*s, ticked);
    // The first panels of a state stay the ones taken from after their send: a take from a
    // panel whose marks were sent marks the control whole.
    if (++done % kChunk == 0 && done < ids.size()) m_publisher.flush(m_registry);
  }
}

// The first panel in a given state reads; every later one whose read key is equal takes its
// result.
void Sessions::readAlike(Session& s, Alike& read) {
  if (s.due != Due::refresh || !s.panel || s.busy()) return;
  alike(
      s, read, s.panel->readKey(),
      [&](HostedControl& first) {
        if (!s.panel->readLike(first)) return false;
        s.due = Due::nothing;
        // The key held no edit and the read leaves none: only a list of overtaken edits still
        // shown has anything to take back.
        if (!s.overtakenShown.empty() && s.overtakenShown != "[]") mayTell(s);
        return true;
      },
      [&] { refresh(s); });
}

void Sessions::refresh(Session& s) {
  if (s.due != Due::refresh || !s.panel || s.busy()) return;
  s.due = Due::nothing;
  uint64_t id = s.id;
  m_procedures.run(s, [this, id] {
    Session* x = byId(id);
    if (x && x->panel) x->panel->invoke("WerteLesen");
  });
}

// --- periodic ----------------------------------------------------------------------------

void Sessions::heartbeat() {
  applyUserChanges();
  auto now = Clock::now();
  watchPresets();
  auto idle = std::chrono::minutes(m_options.idleMinutes);
  auto linger = [&](const Login& l) { return l.user.empty() ? kAnonymousLinger : idle; };
  std::vector<uint64_t> expiredTabs, expiredLogins, idleLogins;
  for (auto& [id, s] : m_registry.all()) {
    if (!s->connections.empty()) s->lastSeen = s->login->lastSeen = now;
    if (s->connections.empty() && s->boxes.empty() && !s->busy() && now - s->lastSeen > linger(*s->login))
      expiredTabs.push_back(id);
  }
  for (uint64_t id : expiredTabs) m_registry.destroy(id);
  // Boxes of idle logins, answered after the walk: an answer resumes a procedure, which may
  // change the registry.
  std::vector<std::pair<uint64_t, uint64_t>> unanswered;
  for (auto& [id, l] : m_registry.logins()) {
    if (l->loginBusy) continue;
    // Idle time runs with a box open: half a minute ahead its tabs show a countdown that a
    // touch dismisses, and at the end the boxes are answered for the operator who left.
    bool near = !l->user.empty() && now - l->lastInput > idle - kIdleWarning;
    if (near && !l->idleWarned) {
      auto left = std::chrono::duration_cast<std::chrono::seconds>(idle - (now - l->lastInput)).count();
      for (uint64_t sid : l->sessions)
        if (Session* s = byId(sid)) {
          json warning = {{"t", "idleWarning"}, {"seconds", std::max<long long>(0, left)}};
          SessionScope scope(m_current, s);
          if (auto names = pendingNames(*s); !names.empty()) warning["discards"] = names;
          m_publisher.sendTo(*s, warning);
        }
    }
    l->idleWarned = near;
    bool expired = !l->user.empty() && now - l->lastInput > idle;
    bool waiting = false;
    for (uint64_t sid : l->sessions) {
      Session* s = byId(sid);
      if (!s || (s->boxes.empty() && !s->busy())) continue;
      waiting = true;
      if (expired)
        for (const PendingBox& b : s->boxes) unanswered.emplace_back(sid, b.id);
    }
    // A procedure still going (or waiting for the database) ends first.
    if (waiting) continue;
    if (expired) {
      idleLogins.push_back(id);
      continue;
    }
    if (l->sessions.empty() && now - l->lastSeen > linger(*l)) expiredLogins.push_back(id);
  }
  // Nobody answers for them: a question asked before an overwrite is not taken as a yes.
  for (auto [sid, box] : unanswered) m_procedures.replyBox(sid, box, Procedures::kNobody);
  for (uint64_t id : idleLogins)
    if (Login* l = loginById(id)) m_registry.closeAll(endLogin(*l, LoginEnd::idle));
  for (uint64_t id : expiredLogins) m_registry.destroyLogin(id);
  // Every fourth beat: a crash costs a tab at most the last 2 s of its moves, and the walk
  // over every login is not made twice a second.
  if (++m_beats % kStationsEvery == 0) saveStations();
}

}  // namespace tavrel::host
