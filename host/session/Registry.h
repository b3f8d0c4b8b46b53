// The logins, their tabs (sessions) and the tabs' connections, and the only writer of the
// indexes the network thread reads: token -> login, tab key -> session, connection ->
// session. Every change of a login, a session or a connection goes through here, so the
// UI thread's maps and the network thread's indexes never disagree.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/core/HostOptions.h"
#include "host/session/Outbox.h"
#include "host/session/Session.h"
#include "host/session/Tokens.h"

namespace tavrel::host {

class Registry {
 public:
  // The browsers and tabs one host serves at most are --max-stations (1500 unless set); one
  // more is refused at once (503, or "full" on its WebSocket), never a host that stops
  // answering everyone.
  static constexpr size_t kMaxTabsPerLogin = 16;
  static constexpr size_t kMaxLoginsPerAddress = 16;

  Registry(const HostOptions& options, Outbox& out, std::string secret, std::string startLanguage);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // --- network thread (thread-safe) -------------------------------------------------------
  bool validToken(const std::string& token) const { return m_tokens.valid(token); }
  // The login of a cookie token; 0 when there is none.
  uint64_t loginOfToken(const std::string& token) const;
  // A new connection of a login's tab: the session it belongs to from its first message on,
  // the tab's own when `tab` is the key of one of the login's tabs, else a fresh id.
  uint64_t connect(uint64_t connection, uint64_t loginId, const std::string& tab);
  // The session of a connection; 0 when it has none (any more).
  uint64_t sessionOf(uint64_t connection) const;
  void disconnect(uint64_t connection);

  // --- UI thread -------------------------------------------------------------------------
  Session* byId(uint64_t id);
  Login* loginById(uint64_t id);
  Login* loginByToken(const std::string& token);
  SessionMap& all() { return m_sessions; }
  const SessionMap& all() const { return m_sessions; }
  const LoginMap& logins() const { return m_logins; }

  // A new login with its token, or null when there is no room (caps per address and in
  // all); only an idle anonymous login ever makes room.
  Login* createLogin(const std::string& address);
  // A tab's session under the id its connection was given; null when there is no room (a
  // logged-in browser's tab always finds room while anonymous tabs hold it).
  Session* createSession(Login& login, uint64_t id);
  // Ends an idle session (no box, no procedure): its connections closed, its panel dropped.
  void destroy(uint64_t sessionId);
  // Ends a login with its idle tabs; a tab whose procedure still waits keeps it.
  void destroyLogin(uint64_t loginId);

  // The connection joins its session; false when the session is not there.
  void attach(uint64_t connection, Session& s);
  // A connection the session layer will not serve: forgotten, told why and closed.
  void refuse(uint64_t connection, const std::string& why);
  // The connection ended; its session, if any.
  Session* detach(uint64_t connection);

  // A new token for the login (a new cookie for new rights). Every connection of its tabs
  // was opened with the old one (perhaps by someone who planted it): they are cut off at
  // once (no input, nothing sent) and answered by the returned list, which the caller
  // closes with closeAll() once the answer with the new cookie is on its way.
  std::vector<uint64_t> rotateToken(Login& l);
  // A login kept over a restart takes the token its browser still holds.
  void adoptToken(Login& l, const std::string& token);
  // A tab kept over a restart keeps the key its browser holds.
  void retab(Session& s, const std::string& tab);
  // Tells each connection to come back and closes it.
  void closeAll(const std::vector<uint64_t>& connections);

  // Called before a session goes (its panel is dropped there) and before a logged-in login
  // expires (its logout goes in the trail).
  std::function<void(Session&)> onSessionGone;
  std::function<void(Login&)> onLoginExpired;

 private:
  const HostOptions& m_options;
  Outbox& m_out;
  Tokens m_tokens;
  std::string m_startLanguage;  // a new browser starts in the installation's own language

  // UI thread only.
  LoginMap m_logins;
  SessionMap m_sessions;
  // The same sessions for lookups by id, which the refreshes make for every panel.
  std::unordered_map<uint64_t, Session*> m_byId;
  std::map<uint64_t, uint64_t> m_connections;  // connection -> session, of attached connections
  uint64_t m_nextLogin = 1;

  // Read by the network thread, written here only.
  mutable std::mutex m_mutex;
  uint64_t m_nextSession = 1;
  std::map<std::string, uint64_t> m_tokenIndex;                    // token -> login id
  std::map<std::string, std::pair<uint64_t, uint64_t>> m_tabIndex;  // tab -> login id, session id
  std::map<uint64_t, uint64_t> m_connIndex;                        // connection -> session id
};

}  // namespace tavrel::host
