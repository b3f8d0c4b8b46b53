#include "host/session/Sessions.h"

#include <algorithm>
#include <cstdio>
#include <regex>
#include <thread>

#include "host/core/ValueJson.h"
#include "host/io/ProcessIo.h"
#include "platform/dao/Dao.h"
#include "platform/system/Services.h"

namespace tavrel::host {

namespace {

using json = nlohmann::json;

constexpr auto kAnonymousLinger = std::chrono::minutes(2);  // unconnected session without a user
constexpr auto kIdleWarning = std::chrono::seconds(30);         // countdown before the idle logout
constexpr auto kHeartbeat = std::chrono::milliseconds(500);  // logins, users, presets
// A browser gives up on a host it has not heard from for 1.5 s. A tab that got nothing for
// kQuiet gets a beat, looked for every kBeatCheck: at most 1.15 s of silence, and a panel
// whose refresh sends every second needs no beats between its deltas.
constexpr auto kBeatCheck = std::chrono::milliseconds(100);
constexpr auto kQuiet = std::chrono::milliseconds(1050);
constexpr auto kBusyPause = std::chrono::milliseconds(20);

// "Ch1.<BEZ>_T_heizung<.m<BEZ>_heiz_s_<n>>" -> designation and zone.
bool setPointVariable(const std::string& name, std::string& machine, int& zone) {
  // Every write of every panel passes here: most names are told apart without the pattern.
  if (name.rfind("Ch1.", 0) != 0 || name.find("_heiz_s_") == std::string::npos) return false;
  static const std::regex re(R"(^Ch1\.(.+)_T_heizung<\.m(.+)_heiz_s_(\d+)>$)");
  std::smatch m;
  if (!std::regex_match(name, m, re) || m[1] != m[2]) return false;
  machine = m[1];
  zone = std::stoi(m[3]);
  return true;
}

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
      m_tokens(std::move(parts.secret)),
      m_startLanguage(textStore().language()),
      m_current(parts.services.image()),
      m_publisher(parts.out, parts.services, parts.audit, m_current, parts.options),
      m_writeChecks(parts.services.tree().resolve("Tavrel\\Tavrel.mdb")),
      m_presetsFile(parts.services.tree().resolve("Tavrel\\Tavrel.mdb")) {
  installMessageBox();
  m_services.image().beforeWrite = [this](const std::string& name, const Variant& old, Variant& value) {
    return checkWrite(name, old, value);
  };
  std::error_code ec;
  m_presetsStamp = std::filesystem::last_write_time(m_presetsFile, ec);
  m_services.onWrite = [this](const std::string& name, const Variant& value) { onVariableWrite(name, value); };
  // An error report goes to the station whose procedure failed and to the service stations,
  // not to everyone; below the service level without the installation's paths.
  m_services.onReport = [this](const ReportRecord& r) {
    json item = {{"time", isoTimeNow()}, {"number", r.number}, {"description", r.description},
                 {"source", r.source}, {"procedure", r.procedure}};
    Session* cause = m_current.get();
    for (auto& [id, s] : m_sessions) {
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
    if (name.find("_heiz_s_") != std::string::npos) m_setPoints[name] = value;
  addPanelMessages(*this);
}

Sessions::~Sessions() {
  dao::setBusyWait(nullptr);
  for (auto& [id, s] : m_sessions) dropPanel(*s);
  m_sessions.clear();
  m_logins.clear();
  m_current.enter(nullptr);
  m_services.onWrite = nullptr;
  m_services.image().beforeWrite = nullptr;
  m_services.onReport = nullptr;
}

void Sessions::start() {
  m_loop.afterEach([this] {
    refreshSetPoints();
    m_publisher.flush(m_sessions);
  });
  // A save that meets a locked database waits inside its own procedure; elsewhere (a tool,
  // the loop's own stack) it sleeps as the engine would.
  dao::setBusyWait([this](std::chrono::milliseconds) {
    if (!pauseProcedure(kBusyPause)) std::this_thread::sleep_for(kBusyPause);
    return true;
  });
  m_loop.addTimer(kHeartbeat, [this] { heartbeat(); });
  m_loop.addTimer(kBeatCheck, [this] { m_publisher.heartbeat(m_sessions, kQuiet); });
  startPump();
}

// --- the network thread's side ------------------------------------------------------------

uint64_t Sessions::loginOfToken(const std::string& token) const {
  if (!m_tokens.valid(token)) return 0;
  std::lock_guard lock(m_netMutex);
  auto it = m_tokenIndex.find(token);
  return it == m_tokenIndex.end() ? 0 : it->second;
}

void Sessions::opened(uint64_t connection, const std::string& token, const std::string& tab) {
  uint64_t loginId = loginOfToken(token);
  uint64_t sessionId = 0;
  {
    // The session id is known here already, so that the tab's input is held behind its
    // boxes from its first message on; a new tab gets a fresh id.
    std::lock_guard lock(m_netMutex);
    auto it = m_tabIndex.find(tab);
    sessionId = it != m_tabIndex.end() && it->second.first == loginId ? it->second.second : m_nextSession++;
    m_connIndex[connection] = sessionId;
  }
  m_loop.post([this, connection, loginId, tab, sessionId] { attach(connection, loginId, tab, sessionId); });
}

void Sessions::received(uint64_t connection, const std::string& text) {
  uint64_t sessionId = 0;
  {
    std::lock_guard lock(m_netMutex);
    auto it = m_connIndex.find(connection);
    if (it != m_connIndex.end()) sessionId = it->second;
  }
  auto msg = clientMessage(text);
  if (!msg) {
    std::fprintf(stderr, "tavrel-host: connection %llu: dropped a malformed message\n",
                 static_cast<unsigned long long>(connection));
    return;
  }
  const MessageRule* rule = m_messages.find((*msg)["t"].get<std::string>());
  if (rule && !rule->handle) return;  // a keep-alive
  uint64_t hold = !rule || rule->heldBehindBox ? sessionId : 0;
  m_loop.post([this, sessionId, msg = std::move(*msg)]() mutable { input(sessionId, std::move(msg)); }, hold);
}

void Sessions::closed(uint64_t connection) {
  {
    std::lock_guard lock(m_netMutex);
    m_connIndex.erase(connection);
  }
  m_loop.post([this, connection] { detach(connection); });
}

// --- logins and their tabs -----------------------------------------------------------------

Session* Sessions::byId(uint64_t id) {
  auto it = m_sessions.find(id);
  return it == m_sessions.end() ? nullptr : it->second.get();
}

Login* Sessions::loginById(uint64_t id) {
  auto it = m_logins.find(id);
  return it == m_logins.end() ? nullptr : it->second.get();
}

Login* Sessions::loginByToken(const std::string& token) {
  if (!m_tokens.valid(token)) return nullptr;
  for (auto& [id, l] : m_logins)
    if (l->token == token) return l.get();
  return nullptr;
}

Login* Sessions::createLogin(const std::string& address) {
  // Only an anonymous login without a connected tab, an open box or a login in progress
  // ever makes room; the longest unseen goes first.
  auto oldestIdle = [&](auto belongs) {
    Login* oldest = nullptr;
    for (auto& [id, l] : m_logins) {
      if (!l->user.empty() || l->loginBusy || !belongs(*l)) continue;
      bool inUse = std::any_of(l->sessions.begin(), l->sessions.end(), [&](uint64_t sid) {
        Session* s = byId(sid);
        return s && (!s->connections.empty() || !s->boxes.empty() || s->busy());
      });
      if (!inUse && (!oldest || l->lastSeen < oldest->lastSeen)) oldest = l.get();
    }
    return oldest;
  };
  auto makeRoom = [&](auto belongs) {
    Login* old = oldestIdle(belongs);
    if (!old) return false;
    destroyLogin(old->id);
    return loginById(old->id) == nullptr;
  };
  // Anonymous logins are counted per address: however many one address opens, it takes
  // room only from itself.
  size_t mine = std::count_if(m_logins.begin(), m_logins.end(),
                              [&](const auto& e) { return e.second->address == address && e.second->user.empty(); });
  size_t cap = static_cast<size_t>(m_options.perAddress);
  if (!address.empty() && cap && mine >= std::min(cap, kMaxLoginsPerAddress) &&
      !makeRoom([&](const Login& l) { return l.address == address; }))
    return nullptr;
  if (m_logins.size() >= static_cast<size_t>(m_options.maxStations) && !makeRoom([](const Login&) { return true; })) return nullptr;
  auto l = std::make_unique<Login>();
  l->id = m_nextLogin++;
  l->lang = m_startLanguage;
  l->address = address;
  Login& ref = *l;
  m_logins[l->id] = std::move(l);
  rotateToken(ref);
  return &ref;
}

std::vector<uint64_t> Sessions::releaseConnections(Login& l) {
  std::vector<uint64_t> released;
  for (uint64_t sid : l.sessions)
    if (Session* s = byId(sid)) {
      for (uint64_t c : s->connections) {
        released.push_back(c);
        m_connections.erase(c);
      }
      s->connections.clear();
      s->lastSeen = Clock::now();
    }
  std::lock_guard lock(m_netMutex);
  for (uint64_t c : released) m_connIndex.erase(c);
  return released;
}

void Sessions::closeConnections(const std::vector<uint64_t>& connections) {
  for (uint64_t c : connections) {
    m_out.send(c, Publisher::dump({{"t", "reconnect"}}));
    m_out.close(c);
  }
}

void Sessions::rotateToken(Login& l) {
  std::string token = m_tokens.make();
  std::lock_guard lock(m_netMutex);
  if (!l.token.empty()) m_tokenIndex.erase(l.token);
  l.token = token;
  m_tokenIndex[token] = l.id;
}

// A tab's session; nothing when there is no room (every other tab of the host is in use).
Session* Sessions::createSession(Login& login, uint64_t id) {
  auto idle = [&](const Session& s) { return s.connections.empty() && s.boxes.empty() && !s.busy(); };
  auto oldestIdle = [&](auto belongs) {
    Session* oldest = nullptr;
    for (auto& [sid, s] : m_sessions)
      if (belongs(*s) && idle(*s) && (!oldest || s->lastSeen < oldest->lastSeen)) oldest = s.get();
    return oldest;
  };
  if (login.sessions.size() >= kMaxTabsPerLogin) {
    Session* old = oldestIdle([&](const Session& s) { return s.login == &login; });
    if (!old) return nullptr;
    destroy(old->id);
  }
  if (m_sessions.size() >= static_cast<size_t>(m_options.maxStations)) {
    // An anonymous tab never takes the room of a logged-in one.
    Session* old = oldestIdle([&](const Session& s) { return !login.user.empty() || s.login->user.empty(); });
    if (!old) return nullptr;
    destroy(old->id);
  }
  auto s = std::make_unique<Session>();
  s->id = id;
  s->login = &login;
  s->lang = login.lang;
  s->tab = randomHex(16);
  {
    std::lock_guard lock(m_netMutex);
    m_tabIndex[s->tab] = {login.id, id};
  }
  login.sessions.insert(id);
  Session& ref = *s;
  m_sessions[id] = std::move(s);
  return &ref;
}

void Sessions::destroy(uint64_t id) {
  Session* s = byId(id);
  if (!s || !s->boxes.empty() || s->busy()) return;
  for (uint64_t c : s->connections) {
    m_connections.erase(c);
    m_out.close(c);
  }
  dropPanel(*s);
  {
    std::lock_guard lock(m_netMutex);
    m_tabIndex.erase(s->tab);
    for (uint64_t c : s->connections) m_connIndex.erase(c);
  }
  s->login->sessions.erase(id);
  m_sessions.erase(id);
}

void Sessions::destroyLogin(uint64_t loginId) {
  Login* l = loginById(loginId);
  if (!l) return;
  for (uint64_t sid : std::set<uint64_t>(l->sessions)) destroy(sid);
  if (!l->sessions.empty()) return;  // a tab still waits in a procedure
  // Every end of a logged-in login is in the trail, also one that expired unconnected.
  if (!l->user.empty()) audit(l, "logout", {{"reason", "expired"}});
  {
    std::lock_guard lock(m_netMutex);
    m_tokenIndex.erase(l->token);
  }
  m_logins.erase(loginId);
}

void Sessions::loginChanged(Login& l) {
  for (uint64_t sid : l.sessions) {
    Session* s = byId(sid);
    if (!s) continue;
    if (s->panel || s->busy()) buildPanel(*s);
    if (!s->rebuildPending) m_publisher.sendSnapshot(*s);
  }
}

// --- connections -------------------------------------------------------------------------

void Sessions::attach(uint64_t connection, uint64_t loginId, const std::string& tab, uint64_t sessionId) {
  Login* l = loginById(loginId);
  Session* s = l ? byId(sessionId) : nullptr;
  if (l && !s) s = createSession(*l, sessionId);
  if (!l || !s) {
    m_out.send(connection, Publisher::dump({{"t", l ? "full" : "nosession"}}));
    m_out.close(connection);
    std::lock_guard lock(m_netMutex);
    m_connIndex.erase(connection);
    return;
  }
  (void)tab;  // found on the network thread already
  s->connections.insert(connection);
  m_connections[connection] = sessionId;
  s->lastSeen = l->lastSeen = Clock::now();
  if (!s->panel && !s->busy()) {
    buildPanel(*s);
    m_publisher.sendSnapshot(*s);  // its only browser
  } else {
    m_publisher.sendSnapshot(*s, connection);
  }
  if (m_io && !m_io->status().empty()) m_out.send(connection, Publisher::dump(machinesMessage()));
}

void Sessions::detach(uint64_t connection) {
  auto it = m_connections.find(connection);
  if (it == m_connections.end()) return;
  if (Session* s = byId(it->second)) {
    s->connections.erase(connection);
    s->lastSeen = s->login->lastSeen = Clock::now();
  }
  m_connections.erase(it);
}

// --- input -------------------------------------------------------------------------------

void Sessions::dropped(const Session* s, const std::string& why) {
  std::fprintf(stderr, "tavrel-host: session %llu: dropped input: %s\n",
               static_cast<unsigned long long>(s ? s->id : 0), why.c_str());
}

void Sessions::input(uint64_t sessionId, json msg) {
  Session* s = byId(sessionId);
  if (!s) return;
  const std::string type = msg.value("t", "");
  const MessageRule* rule = m_messages.find(type);
  if (!rule) {
    if (s->panel) dropped(s, "unknown message type '" + type + "'");
    return;
  }
  if (rule->needsPanel && !s->panel) return;
  if (!rule->handle) return;
  SessionScope scope(m_current, s);
  // A slip in a check or a handler costs this one message, never the host.
  try {
    for (const auto& check : rule->checks)
      if (auto why = check(*s, msg)) return dropped(s, *why);
    // Only input that passed its checks is the operator's: dropped or unknown messages do not
    // keep a login alive.
    if (rule->operatorInput) s->login->lastInput = Clock::now();
    if (!rule->needsPanel) {
      MessageContext context{*this, *s, msg};
      return rule->handle(context);
    }
  } catch (const std::exception& e) {
    return dropped(s, "'" + type + "' failed: " + e.what());
  }
  // A panel procedure on the session's own stack: while it waits, nobody else does.
  runProcedure(*s, [this, sessionId, rule, type, msg = std::move(msg)] {
    Session* x = byId(sessionId);
    if (!x || !x->panel) return;
    MessageContext context{*this, *x, msg};
    try {
      rule->handle(context);
    } catch (const std::exception& e) {
      dropped(x, "'" + type + "' failed: " + e.what());
    }
  });
}

json Sessions::panelState(Session& s) const {
  if (!s.panel) return json::object();
  auto state = json::parse(s.panel->stateJson(), nullptr, false);
  if (state.is_discarded() || !state.is_object()) return json::object();
  return state.value("panel", json::object());
}

std::optional<double> Sessions::panelNumber(Session& s, std::string_view field) const {
  if (!s.panel) return std::nullopt;
  if (auto v = s.panel->stateNumber(field)) return v;
  json state = panelState(s);
  auto it = state.find(field);
  if (it == state.end()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (it->is_number()) return it->get<double>();
  return std::nullopt;
}

json Sessions::lastPresetSave(Session& s) const {
  if (!s.panel) return json::object();
  auto state = json::parse(s.panel->stateJson(), nullptr, false);
  if (state.is_discarded() || !state.is_object()) return json::object();
  return state.value("panel", json::object()).value("LetzteSpeicherung", json::object());
}

// --- audit -------------------------------------------------------------------------------

void Sessions::audit(Session* s, const std::string& event, json entry) {
  if (s) {
    entry["user"] = s->user();
    entry["session"] = s->id;
  }
  json line = m_audit.record(event, std::move(entry));
  if (m_audit.fault()) return auditFault(s, event);
  m_publisher.toService(m_sessions, {{"t", "audit"}, {"item", line}});
}

void Sessions::audit(Login* l, const std::string& event, json entry) {
  if (l) {
    entry["user"] = l->user;
    entry["login"] = l->id;
  }
  json line = m_audit.record(event, std::move(entry));
  if (m_audit.fault()) return auditFault(nullptr, event);
  m_publisher.toService(m_sessions, {{"t", "audit"}, {"item", line}});
}

void Sessions::onVariableWrite(const std::string& name, const Variant& value) {
  std::string machine;
  int zone = 0;
  if (!setPointVariable(name, machine, zone)) return;
  Variant old = m_setPoints.count(name) ? m_setPoints[name] : Variant::null();
  m_setPoints[name] = value;
  if (old == value) return;  // rewritten unchanged with the rest of the page
  m_setPointsChanged = true;  // every panel reads it after this message (never inside a write)
  // A connected machine's write is audited when the machine has confirmed it (Machines.cpp).
  if (m_io && m_io->manages(name)) return;
  audit(m_current.get(), "set-points",
        {{"machine", machine}, {"zone", zone}, {"old", toJson(old)}, {"new", toJson(value)}});
}

bool Sessions::checkWrite(const std::string& name, const Variant& old, Variant& value) {
  std::string machine;
  int zone = 0;
  if (!setPointVariable(name, machine, zone)) return true;
  Session* s = m_current.get();
  if (!s) return true;  // the machine's own values (simulator, process connection, script)
  auto refused = m_writeChecks.check(machine, name, s->level(), old, value);
  if (refused.empty()) return true;
  for (const auto& r : refused)
    audit(s, "write-refused",
          {{"machine", machine}, {"zone", zone}, {"setPoint", r.setPoint}, {"value", r.value}, {"reason", r.reason}});
  // The writer's panel reads back what the machine holds; the operator is told why, once
  // the procedure that wrote has ended (a box inside the write would let others in between).
  m_setPointsChanged = true;
  uint64_t id = s->id;
  m_loop.post(
      [this, id] {
        Session* x = byId(id);
        if (!x || !x->panel) return;
        runProcedure(*x, [] {
          messageBox().show(textStore().lookup("Standard.15020").value_or(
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
  for (auto& [id, s] : m_sessions) {
    if (!s->panel || s->busy()) continue;
    uint64_t sid = id;
    runProcedure(*s, [this, sid] {
      Session* x = byId(sid);
      if (!x || !x->panel) return;
      // The page's presets anew, then which set-points this station may edit.
      x->panel->invoke("IniLesen");
      x->panel->invoke("EingabeDarstellen");
    });
  }
}

// --- the machine's set-points, on every panel ------------------------------------------------

void Sessions::refreshSetPoints() {
  if (!m_setPointsChanged) return;
  m_setPointsChanged = false;
  for (auto& [id, s] : m_sessions) s->refreshPending = true;
  std::vector<uint64_t> ids;
  for (auto& [id, s] : m_sessions) ids.push_back(id);
  for (uint64_t id : ids)
    if (Session* s = byId(id)) refresh(*s);
}

void Sessions::refresh(Session& s) {
  if (!s.refreshPending || !s.panel || s.busy()) return;
  s.refreshPending = false;
  uint64_t id = s.id;
  runProcedure(s, [this, id] {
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
  std::vector<uint64_t> expiredTabs, expiredLogins;
  for (auto& [id, s] : m_sessions) {
    if (!s->connections.empty()) s->lastSeen = s->login->lastSeen = now;
    if (s->connections.empty() && s->boxes.empty() && !s->busy() && now - s->lastSeen > linger(*s->login))
      expiredTabs.push_back(id);
  }
  for (uint64_t id : expiredTabs) destroy(id);
  for (auto& [id, l] : m_logins) {
    if (l->loginBusy) continue;
    bool waiting = std::any_of(l->sessions.begin(), l->sessions.end(), [&](uint64_t sid) {
      Session* s = byId(sid);
      return s && (!s->boxes.empty() || s->busy());
    });
    if (waiting) continue;
    // Half a minute ahead its tabs show a countdown that a touch dismisses.
    bool near = !l->user.empty() && now - l->lastInput > idle - kIdleWarning;
    if (near && !l->idleWarned) {
      auto left = std::chrono::duration_cast<std::chrono::seconds>(idle - (now - l->lastInput)).count();
      for (uint64_t sid : l->sessions)
        if (Session* s = byId(sid))
          m_publisher.sendTo(*s, {{"t", "idleWarning"}, {"seconds", std::max<long long>(0, left)}});
    }
    l->idleWarned = near;
    if (!l->user.empty() && now - l->lastInput > idle) {
      l->idleWarned = false;
      audit(l.get(), "logout", {{"reason", "idle"}});
      l->user.clear();
      l->level = 0;
      rotateToken(*l);
      for (uint64_t sid : l->sessions)
        if (Session* s = byId(sid)) m_publisher.sendTo(*s, {{"t", "loggedOut"}, {"reason", "idle"}});
      auto old = releaseConnections(*l);
      loginChanged(*l);
      closeConnections(old);
      continue;
    }
    if (l->sessions.empty() && now - l->lastSeen > linger(*l)) expiredLogins.push_back(id);
  }
  for (uint64_t id : expiredLogins) destroyLogin(id);
}

}  // namespace tavrel::host
