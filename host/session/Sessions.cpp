#include "host/session/Sessions.h"

#include <cstdio>
#include <regex>
#include <thread>

#include "host/core/ValueJson.h"
#include "platform/dao/Dao.h"
#include "platform/system/Services.h"

namespace tavrel::host {

namespace {

using json = nlohmann::json;

constexpr auto kAnonymousLinger = std::chrono::minutes(2);  // unconnected session without a user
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
}

// --- lookups for the network thread --------------------------------------------------------

uint64_t Sessions::sessionOfToken(const std::string& token) const {
  if (!m_tokens.valid(token)) return 0;
  std::lock_guard lock(m_netMutex);
  auto it = m_tokenIndex.find(token);
  return it == m_tokenIndex.end() ? 0 : it->second;
}

uint64_t Sessions::sessionOfConnection(uint64_t connection) const {
  std::lock_guard lock(m_netMutex);
  auto it = m_connIndex.find(connection);
  return it == m_connIndex.end() ? 0 : it->second;
}

void Sessions::connectionOpened(uint64_t connection, uint64_t sessionId) {
  std::lock_guard lock(m_netMutex);
  m_connIndex[connection] = sessionId;
}

void Sessions::connectionClosed(uint64_t connection) {
  std::lock_guard lock(m_netMutex);
  m_connIndex.erase(connection);
}

// --- sessions ----------------------------------------------------------------------------

Session* Sessions::byToken(const std::string& token) {
  if (!m_tokens.valid(token)) return nullptr;
  for (auto& [id, s] : m_sessions)
    if (s->token == token) return s.get();
  return nullptr;
}

Session* Sessions::byId(uint64_t id) {
  auto it = m_sessions.find(id);
  return it == m_sessions.end() ? nullptr : it->second.get();
}

Session& Sessions::create() {
  if (m_sessions.size() >= kMaxSessions) {
    // Make room: the longest unseen session without a connection or an open box goes.
    Session* oldest = nullptr;
    for (auto& [id, s] : m_sessions)
      if (s->connections.empty() && s->boxes.empty() && (!oldest || s->lastSeen < oldest->lastSeen)) oldest = s.get();
    if (oldest) destroy(oldest->id);
  }
  auto s = std::make_unique<Session>();
  s->id = m_nextSession++;
  s->lang = textStore().language();
  Session& ref = *s;
  m_sessions[s->id] = std::move(s);
  rotateToken(ref);
  return ref;
}

void Sessions::rotateToken(Session& s) {
  std::string token = m_tokens.make();
  std::lock_guard lock(m_netMutex);
  if (!s.token.empty()) m_tokenIndex.erase(s.token);
  s.token = token;
  m_tokenIndex[token] = s.id;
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
    m_tokenIndex.erase(s->token);
    for (uint64_t c : s->connections) m_connIndex.erase(c);
  }
  m_sessions.erase(id);
}

// --- connections -------------------------------------------------------------------------

void Sessions::attach(uint64_t connection, uint64_t sessionId) {
  Session* s = byId(sessionId);
  if (!s) {
    m_out.send(connection, Publisher::dump({{"t", "nosession"}}));
    m_out.close(connection);
    return;
  }
  s->connections.insert(connection);
  m_connections[connection] = sessionId;
  s->lastSeen = Clock::now();
  if (!s->panel) buildPanel(*s);
  m_publisher.sendSnapshot(*s, connection);
}

void Sessions::detach(uint64_t connection) {
  auto it = m_connections.find(connection);
  if (it == m_connections.end()) return;
  if (Session* s = byId(it->second)) {
    s->connections.erase(connection);
    s->lastSeen = Clock::now();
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
  if (rule->operatorInput) s->lastInput = Clock::now();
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

// --- audit -------------------------------------------------------------------------------

void Sessions::audit(Session* s, const std::string& event, json entry) {
  if (s) {
    entry["user"] = s->user;
    entry["session"] = s->id;
  }
  json line = m_audit.record(event, std::move(entry));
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
  auto now = Clock::now();
  m_publisher.broadcast(m_sessions, {{"t", "hb"}});
  std::vector<uint64_t> expired;
  auto idle = std::chrono::minutes(m_options.idleMinutes);
  for (auto& [id, s] : m_sessions) {
    if (!s->connections.empty()) s->lastSeen = now;
    if (!s->boxes.empty() || s->busy() || s->loginBusy) continue;
    if (!s->user.empty() && now - s->lastInput > idle) {
      audit(s.get(), "logout", {{"reason", "idle"}});
      s->user.clear();
      s->level = 0;
      rotateToken(*s);
      if (s->panel) buildPanel(*s);
      m_publisher.sendTo(*s, {{"t", "loggedOut"}, {"reason", "idle"}});
      m_publisher.sendSnapshot(*s);
      continue;
    }
    if (s->connections.empty() && now - s->lastSeen > (s->user.empty() ? kAnonymousLinger : idle))
      expired.push_back(id);
  }
  for (uint64_t id : expired) destroy(id);
}

}  // namespace tavrel::host
