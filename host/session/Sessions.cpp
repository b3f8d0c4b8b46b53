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
constexpr auto kHeartbeat = std::chrono::milliseconds(500);
constexpr auto kBusyPause = std::chrono::milliseconds(20);

// "Ch1.<BEZ>_T_heizung<.m<BEZ>_heiz_s_<n>>" -> designation and zone.
bool setPointVariable(const std::string& name, std::string& machine, int& zone) {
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
      m_current(parts.services.image()),
      m_publisher(parts.out, parts.services, parts.audit, m_current, parts.options) {
  installMessageBox();
  m_services.onWrite = [this](const WriteRecord& w) { onVariableWrite(w.var, w.value); };
  m_services.onReport = [this](const ReportRecord& r) {
    m_publisher.broadcast(m_sessions, {{"t", "error"},
                                       {"item",
                                        {{"time", isoTimeNow()},
                                         {"number", r.number},
                                         {"description", r.description},
                                         {"source", r.source},
                                         {"procedure", r.procedure}}}});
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
  auto msg = json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object() || !msg.contains("t") || !msg["t"].is_string()) {
    std::fprintf(stderr, "tavrel-host: connection %llu: dropped a malformed message\n",
                 static_cast<unsigned long long>(connection));
    return;
  }
  const MessageRule* rule = m_messages.find(msg["t"].get<std::string>());
  if (rule && !rule->handle) return;  // a keep-alive
  uint64_t hold = !rule || rule->heldBehindBox ? sessionId : 0;
  m_loop.post([this, sessionId, msg = std::move(msg)]() mutable { input(sessionId, std::move(msg)); }, hold);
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

Login* Sessions::createLogin() {
  if (m_logins.size() >= kMaxLogins) {
    // Make room: the longest unseen login without a connected tab or an open box goes.
    Login* oldest = nullptr;
    for (auto& [id, l] : m_logins) {
      bool inUse = std::any_of(l->sessions.begin(), l->sessions.end(), [&](uint64_t sid) {
        Session* s = byId(sid);
        return s && (!s->connections.empty() || !s->boxes.empty() || s->busy());
      });
      if (!inUse && (!oldest || l->lastSeen < oldest->lastSeen)) oldest = l.get();
    }
    if (oldest) destroyLogin(oldest->id);
    if (m_logins.size() >= kMaxLogins) return nullptr;
  }
  auto l = std::make_unique<Login>();
  l->id = m_nextLogin++;
  l->lang = textStore().language();
  Login& ref = *l;
  m_logins[l->id] = std::move(l);
  rotateToken(ref);
  return &ref;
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
  if (m_sessions.size() >= kMaxSessions) {
    Session* old = oldestIdle([](const Session&) { return true; });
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
  if (rule->operatorInput) s->login->lastInput = Clock::now();
  for (const auto& check : rule->checks)
    if (auto why = check(*s, msg)) return dropped(s, *why);
  if (!rule->needsPanel) {
    MessageContext context{*this, *s, msg};
    return rule->handle(context);
  }
  // A panel procedure on the session's own stack: while it waits, nobody else does.
  runProcedure(*s, [this, sessionId, rule, msg = std::move(msg)] {
    Session* x = byId(sessionId);
    if (!x || !x->panel) return;
    MessageContext context{*this, *x, msg};
    rule->handle(context);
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
  m_publisher.heartbeat(m_sessions, kHeartbeat);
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
      loginChanged(*l);
      continue;
    }
    if (l->sessions.empty() && now - l->lastSeen > linger(*l)) expiredLogins.push_back(id);
  }
  for (uint64_t id : expiredLogins) destroyLogin(id);
}

}  // namespace tavrel::host
