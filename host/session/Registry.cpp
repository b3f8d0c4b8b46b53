/*
 * Keeps two views of the same logins, tabs and connections: maps without a lock for the UI thread,
 * and token, tab and connection indexes under m_mutex for the network thread. A connection gets
 * its session id in connect() first; createSession() then builds the session under that id and
 * attach() joins the two. When a cap is reached, the create functions end an older idle entry
 * through destroy() or destroyLogin(), which may decline, or return null. Calls to m_out and the
 * callbacks are made with the mutex released.
 */
#include "host/session/Registry.h"

#include <algorithm>
#include <set>

#include "host/auth/Users.h"
#include "host/session/Publisher.h"
#include "platform/system/Services.h"

namespace tavrel::host {

Registry::Registry(const HostOptions& options, Outbox& out, std::string secret, std::string startLanguage)
    : m_options(options), m_out(out), m_tokens(std::move(secret)), m_startLanguage(std::move(startLanguage)) {}

// --- the network thread's side ------------------------------------------------------------

uint64_t Registry::loginOfToken(const std::string& token) const {
  // Checked before the lock, so a token that fails here costs the UI thread no waiting on the
  // mutex.
  if (!m_tokens.valid(token)) return 0;
  std::lock_guard lock(m_mutex);
  auto it = m_tokenIndex.find(token);
  return it == m_tokenIndex.end() ? 0 : it->second;
}

uint64_t Registry::connect(uint64_t connection, uint64_t loginId, const std::string& tab) {
  // The session id is known here already, so that the tab's input is held behind its boxes
  // from its first message on.
  std::lock_guard lock(m_mutex);
  auto it = m_tabIndex.find(tab);
  // A tab key counts only together with its login. With the entry {3, 7}, login 3 gets session 7
  // back, while login 4 showing the same key gets a fresh id.
  uint64_t id = it != m_tabIndex.end() && it->second.first == loginId ? it->second.second : m_nextSession++;
  m_connIndex[connection] = id;
  return id;
}

uint64_t Registry::sessionOf(uint64_t connection) const {
  std::lock_guard lock(m_mutex);
  auto it = m_connIndex.find(connection);
  return it == m_connIndex.end() ? 0 : it->second;
}

void Registry::disconnect(uint64_t connection) {
  std::lock_guard lock(m_mutex);
  m_connIndex.erase(connection);
}

// --- logins and their tabs -----------------------------------------------------------------

Session* Registry::byId(uint64_t id) {
  auto it = m_byId.find(id);
  return it == m_byId.end() ? nullptr : it->second;
}

Login* Registry::loginById(uint64_t id) {
  auto it = m_logins.find(id);
  return it == m_logins.end() ? nullptr : it->second.get();
}

Login* Registry::loginByToken(const std::string& token) {
  uint64_t id = loginOfToken(token);
  return id ? loginById(id) : nullptr;
}

Login* Registry::createLogin(const std::string& address) {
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
    // The id is copied because destroyLogin() may free what `old` points to. It may also keep the
    // login, so room counts as made only once the id is no longer found.
    uint64_t id = old->id;
    destroyLogin(id);
    return loginById(id) == nullptr;
  };
  // Anonymous logins are counted per address: however many one address opens, it takes
  // room only from itself.
  size_t mine = std::count_if(m_logins.begin(), m_logins.end(),
                              [&](const auto& e) { return e.second->address == address && e.second->user.empty(); });
  size_t cap = static_cast<size_t>(m_options.perAddress);
  // An empty address or a perAddress of 0 skips this cap. Otherwise the smaller number holds: a
  // setting of 5 allows 5 anonymous logins, a setting of 40 only 16.
  if (!address.empty() && cap && mine >= std::min(cap, kMaxLoginsPerAddress) &&
      !makeRoom([&](const Login& l) { return l.address == address; }))
    return nullptr;
  if (m_logins.size() >= static_cast<size_t>(m_options.maxStations) && !makeRoom([](const Login&) { return true; }))
    return nullptr;
  auto l = std::make_unique<Login>();
  l->id = m_nextLogin++;
  l->lang = m_startLanguage;
  l->address = address;
  Login& ref = *l;
  m_logins[l->id] = std::move(l);
  // The login has no tabs and no token yet, so this only makes its first token and enters it in
  // the index.
  rotateToken(ref);
  return &ref;
}

Session* Registry::createSession(Login& login, uint64_t id) {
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
    // An anonymous tab never takes the room of a logged-in one. A logged-in browser's new tab
    // is let in even when anonymous watchers fill the host: the newest of them makes room.
    Session* old = oldestIdle([&](const Session& s) { return !login.user.empty() || s.login->user.empty(); });
    // Second choice, for a logged-in browser only: an anonymous tab that may still be connected.
    // Ids rise, so the highest is the newest. Of tabs 4, 9 and 12, with a box open on 12, tab 9
    // goes. Tabs with a box or a procedure are passed over because destroy() would leave them
    // standing.
    if (!old && !login.user.empty())
      for (auto& [sid, s] : m_sessions)
        if (s->login->user.empty() && s->boxes.empty() && !s->busy() && (!old || sid > old->id)) old = s.get();
    if (!old) return nullptr;
    // Sent before destroy(), which closes these connections.
    for (uint64_t c : old->connections) m_out.send(c, Publisher::dump({{"t", "full"}}));
    destroy(old->id);
  }
  auto s = std::make_unique<Session>();
  s->id = id;
  s->login = &login;
  s->lang = login.lang;
  s->tab = randomHex(16);
  {
    std::lock_guard lock(m_mutex);
    m_tabIndex[s->tab] = {login.id, id};
  }
  login.sessions.insert(id);
  Session& ref = *s;
  m_sessions[id] = std::move(s);
  m_byId[id] = &ref;
  return &ref;
}

void Registry::destroy(uint64_t id) {
  Session* s = byId(id);
  // Returns without a sign to the caller, so whoever needs the room must pick an idle session or
  // look afterwards whether it went.
  if (!s || !s->boxes.empty() || s->busy()) return;
  for (uint64_t c : s->connections) {
    m_connections.erase(c);
    m_out.close(c);
  }
  // The session is still complete and in every map here, so the callback can use its panel and its
  // login.
  if (onSessionGone) onSessionGone(*s);
  {
    std::lock_guard lock(m_mutex);
    m_tabIndex.erase(s->tab);
    for (uint64_t c : s->connections) m_connIndex.erase(c);
  }
  s->login->sessions.erase(id);
  m_byId.erase(id);
  // Last, because this frees the session that `s` and the m_byId entry point to.
  m_sessions.erase(id);
}

void Registry::destroyLogin(uint64_t loginId) {
  Login* l = loginById(loginId);
  if (!l) return;
  // Walks a copy, since destroy() erases each id from l->sessions.
  for (uint64_t sid : std::set<uint64_t>(l->sessions)) destroy(sid);
  if (!l->sessions.empty()) return;  // a tab still waits in a procedure
  if (!l->user.empty() && onLoginExpired) onLoginExpired(*l);
  {
    std::lock_guard lock(m_mutex);
    m_tokenIndex.erase(l->token);
  }
  m_logins.erase(loginId);
}

// --- connections -------------------------------------------------------------------------

void Registry::attach(uint64_t connection, Session& s) {
  s.connections.insert(connection);
  m_connections[connection] = s.id;
  // Both times count: createLogin() and createSession() compare them to find the longest unseen.
  s.lastSeen = s.login->lastSeen = Session::Clock::now();
}

void Registry::refuse(uint64_t connection, const std::string& why) {
  m_out.send(connection, Publisher::dump({{"t", why}}));
  m_out.close(connection);
  std::lock_guard lock(m_mutex);
  m_connIndex.erase(connection);
}

// Leaves m_connIndex alone; disconnect() clears that. A connection already released by
// rotateToken() is not found here and gives null.
Session* Registry::detach(uint64_t connection) {
  auto it = m_connections.find(connection);
  if (it == m_connections.end()) return nullptr;
  Session* s = byId(it->second);
  if (s) {
    s->connections.erase(connection);
    s->lastSeen = s->login->lastSeen = Session::Clock::now();
  }
  m_connections.erase(it);
  return s;
}

std::vector<uint64_t> Registry::rotateToken(Login& l) {
  std::vector<uint64_t> released;
  for (uint64_t sid : l.sessions)
    if (Session* s = byId(sid)) {
      for (uint64_t c : s->connections) {
        released.push_back(c);
        m_connections.erase(c);
      }
      s->connections.clear();
      s->lastSeen = Session::Clock::now();
    }
  std::string token = m_tokens.make();
  std::lock_guard lock(m_mutex);
  // Connections, old token and new token change under one lock, so the network thread never finds
  // the login under both tokens or under neither.
  for (uint64_t c : released) m_connIndex.erase(c);
  if (!l.token.empty()) m_tokenIndex.erase(l.token);
  l.token = token;
  m_tokenIndex[token] = l.id;
  return released;
}

void Registry::adoptToken(Login& l, const std::string& token) {
  std::lock_guard lock(m_mutex);
  // Takes out the token createLogin() issued, so that one token leads to the login. Unlike
  // rotateToken(), no connection is cut.
  if (!l.token.empty()) m_tokenIndex.erase(l.token);
  l.token = token;
  m_tokenIndex[token] = l.id;
}

void Registry::retab(Session& s, const std::string& tab) {
  std::lock_guard lock(m_mutex);
  if (m_tabIndex.count(tab)) return;  // taken meanwhile: the tab keeps its new key
  // The key made in createSession() goes, so connect() finds this session under one key only.
  m_tabIndex.erase(s.tab);
  s.tab = tab;
  m_tabIndex[tab] = {s.login->id, s.id};
}

// Works from the ids alone, since rotateToken() has already taken them out of the sessions and
// indexes.
void Registry::closeAll(const std::vector<uint64_t>& connections) {
  for (uint64_t c : connections) {
    m_out.send(c, Publisher::dump({{"t", "reconnect"}}));
    m_out.close(c);
  }
}

}  // namespace tavrel::host
