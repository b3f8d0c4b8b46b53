// Login and logout of a session: the password is checked on the checker thread, the
// session gets a new token (a new cookie for the new rights) and a new panel.
#include "host/session/Sessions.h"

namespace tavrel::host {

using json = nlohmann::json;

Answer Sessions::open(const std::string& token) {
  Session* s = byToken(token);
  if (!s) {
    s = &create();
    return {200, m_publisher.sessionInfo(*s), s->token};
  }
  return {200, m_publisher.sessionInfo(*s), ""};
}

void Sessions::login(const std::string& token, const std::string& body, AnswerFn answer) {
  Session* s = byToken(token);
  if (!s) return answer({401, {{"error", "no session"}}, ""});
  auto j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("name") || !j["name"].is_string() ||
      !j.contains("password") || !j["password"].is_string())
    return answer({400, {{"error", "name and password expected"}}, ""});
  if (s->loginBusy) return answer({429, {{"error", "a login is already being checked"}}, ""});
  std::string name = j["name"], password = j["password"];
  s->loginBusy = true;
  std::optional<User> user = m_users.find(name);
  uint64_t id = s->id;
  bool queued = m_checks.submit(user, password, [this, id, user, answer](bool ok) {
    m_loop.post([this, id, user, ok, answer] { finishLogin(id, user, ok, answer); }, id);
  });
  if (!queued) {
    s->loginBusy = false;
    return answer({429, {{"error", "too many logins at once"}}, ""});
  }
}

void Sessions::finishLogin(uint64_t sessionId, const std::optional<User>& user, bool ok, AnswerFn answer) {
  Session* s = byId(sessionId);
  if (!s) return answer({401, {{"error", "no session"}}, ""});
  s->loginBusy = false;
  if (!ok) {
    audit(s, "login-failed", {{"name", user ? user->name : std::string("?")}});
    // The refusal comes a second late, which slows guessing without holding anything up.
    auto timer = std::make_shared<int>(0);
    *timer = m_loop.addTimer(std::chrono::seconds(1), [this, timer, answer] {
      m_loop.removeTimer(*timer);
      answer({403, {{"error", "wrong name or password"}}, ""});
    });
    return;
  }
  if (!s->user.empty()) audit(s, "logout", {{"reason", "login of another user"}});
  s->user = user->name;
  s->level = user->level;
  s->lastInput = Clock::now();
  rotateToken(*s);  // a new cookie for the new rights
  audit(s, "login", {{"level", s->level}});
  buildPanel(*s);
  m_publisher.sendSnapshot(*s);
  answer({200, m_publisher.sessionInfo(*s), s->token});
}

void Sessions::logout(const std::string& token, AnswerFn answer) {
  Session* s = byToken(token);
  if (!s) return answer({401, {{"error", "no session"}}, ""});
  if (!s->user.empty()) audit(s, "logout", {{"reason", "operator"}});
  s->user.clear();
  s->level = 0;
  rotateToken(*s);
  buildPanel(*s);
  m_publisher.sendSnapshot(*s);
  answer({200, m_publisher.sessionInfo(*s), s->token});
}

}  // namespace tavrel::host
