// Login and logout of a browser: the password is checked on the checker thread, the login
// gets a new token (a new cookie for the new rights) and every tab of it a new panel.
#include "host/session/Sessions.h"

namespace tavrel::host {

using json = nlohmann::json;

Answer Sessions::open(const std::string& token) {
  Login* l = loginByToken(token);
  if (!l) {
    l = createLogin();
    if (!l) return {503, {{"error", "this host serves as many stations as it can; try again later"}}, ""};
    return {200, m_publisher.loginInfo(*l), l->token};
  }
  return {200, m_publisher.loginInfo(*l), ""};
}

void Sessions::login(const std::string& token, const std::string& body, AnswerFn answer) {
  Login* l = loginByToken(token);
  if (!l) return answer({401, {{"error", "no session"}}, ""});
  auto j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("name") || !j["name"].is_string() ||
      !j.contains("password") || !j["password"].is_string())
    return answer({400, {{"error", "name and password expected"}}, ""});
  if (l->loginBusy) return answer({429, {{"error", "a login is already being checked"}}, ""});
  std::string name = j["name"], password = j["password"];
  // The users file as it is now: a user added, changed or removed a moment ago counts.
  applyUserChanges();
  if (!m_usersFault.empty()) return answer({503, {{"error", "the users file cannot be read; see the host's log"}}, ""});
  l->loginBusy = true;
  std::optional<User> user = m_users.find(name);
  uint64_t id = l->id;
  // The verdict comes back as an ordinary message: a tab's box never holds up the answer.
  bool queued = m_checks.submit(user, password, [this, id, user, answer](bool ok) {
    m_loop.post([this, id, user, ok, answer] { finishLogin(id, user, ok, answer); });
  });
  if (!queued) {
    l->loginBusy = false;
    return answer({429, {{"error", "too many logins at once"}}, ""});
  }
}

void Sessions::finishLogin(uint64_t loginId, const std::optional<User>& user, bool ok, AnswerFn answer) {
  Login* l = loginById(loginId);
  if (!l) return answer({401, {{"error", "no session"}}, ""});
  l->loginBusy = false;
  if (!ok) {
    audit(l, "login-failed", {{"name", user ? user->name : std::string("?")}});
    // The refusal comes a second late, which slows guessing without holding anything up.
    m_loop.after(std::chrono::seconds(1), [answer] { answer({403, {{"error", "wrong name or password"}}, ""}); });
    return;
  }
  if (!l->user.empty()) audit(l, "logout", {{"reason", "login of another user"}});
  l->user = user->name;
  l->level = user->level;
  l->lastInput = Clock::now();
  rotateToken(*l);  // a new cookie for the new rights
  audit(l, "login", {{"level", l->level}});
  loginChanged(*l);
  answer({200, m_publisher.loginInfo(*l), l->token});
}

void Sessions::logout(const std::string& token, AnswerFn answer) {
  Login* l = loginByToken(token);
  if (!l) return answer({401, {{"error", "no session"}}, ""});
  if (!l->user.empty()) audit(l, "logout", {{"reason", "operator"}});
  l->user.clear();
  l->level = 0;
  rotateToken(*l);
  for (uint64_t sid : l->sessions)
    if (Session* s = byId(sid)) m_publisher.sendTo(*s, {{"t", "loggedOut"}, {"reason", "operator"}});
  loginChanged(*l);
  answer({200, m_publisher.loginInfo(*l), l->token});
}

}  // namespace tavrel::host
