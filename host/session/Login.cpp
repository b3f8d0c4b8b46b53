// Login and logout of a browser: the password is checked on the checker thread, the login
// gets a new token (a new cookie for the new rights) and every tab of it a new panel.
#include "host/log/Log.h"
#include "host/session/Sessions.h"

namespace tavrel::host {

using json = nlohmann::json;

Answer Sessions::open(const std::string& token, const std::string& address) {
  Login* l = loginByToken(token);
  // A browser whose login was kept over a restart keeps its cookie.
  if (!l && (l = comeBack(token, address))) return {200, m_publisher.loginInfo(*l), ""};
  if (!l) {
    if (!address.empty() && m_options.perAddress && m_loginStarts.take(address) != Clock::duration::zero())
      return {429, {{"error", "too many new sessions from this address"}}, ""};
    l = m_registry.createLogin(address);
    if (!l) return {503, {{"error", "this host serves as many stations as it can; try again later"}, {"reason", "full"}}, ""};
    return {200, m_publisher.loginInfo(*l), l->token};
  }
  return {200, m_publisher.loginInfo(*l), ""};
}

void Sessions::login(const std::string& token, const std::string& body, AnswerFn answer, const std::string& address) {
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
  // After repeated failures of this name or from this address the password is not even
  // checked until the wait is over.
  auto wait = m_checks.backoff().wait(name, address);
  if (wait > Clock::duration::zero()) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count() + 1;
    log::line("login of '" + name + "' from " + address + " refused for " + std::to_string(seconds) +
              " s after failed logins");
    return answer({429, {{"error", "too many failed logins"}, {"retryAfter", seconds}}, ""});
  }
  l->loginBusy = true;
  std::optional<User> user = m_users.find(name);
  uint64_t id = l->id;
  // The verdict comes back as an ordinary message: a tab's box never holds up the answer.
  bool queued = m_checks.submit(address, user, password, [this, id, user, name, address, answer](bool ok) {
    m_loop.post([this, id, user, name, address, ok, answer] { finishLogin(id, user, name, address, ok, answer); });
  });
  if (!queued) {
    l->loginBusy = false;
    return answer({429, {{"error", "too many logins at once"}}, ""});
  }
}

void Sessions::finishLogin(uint64_t loginId, const std::optional<User>& user, const std::string& name,
                           const std::string& address, bool ok, AnswerFn answer) {
  Login* l = loginById(loginId);
  if (!l) return answer({401, {{"error", "no session"}}, ""});
  if (!ok) {
    m_checks.backoff().failed(name, address);
    audit(l, "login-failed", {{"name", user ? user->name : std::string("?")}, {"address", address}});
    // The refusal comes a second late, which slows guessing without holding anything up; the
    // login stays busy until it is sent, so a client cannot fire the next guess meanwhile.
    m_loop.after(std::chrono::seconds(1), [this, loginId, answer] {
      if (Login* x = loginById(loginId)) x->loginBusy = false;
      answer({403, {{"error", "wrong name or password"}}, ""});
    });
    return;
  }
  l->loginBusy = false;
  m_checks.backoff().succeeded(name, address);
  endLogin(*l, LoginEnd::otherUser);
  l->user = user->name;
  l->level = user->level;
  l->lastInput = Clock::now();
  auto old = m_registry.rotateToken(*l);  // a new cookie for the new rights
  audit(l, "login", {{"level", l->level}});
  loginChanged(*l);
  answer({200, m_publisher.loginInfo(*l), l->token});
  m_registry.closeAll(old);
}

void Sessions::logout(const std::string& token, AnswerFn answer) {
  Login* l = loginByToken(token);
  if (!l) return answer({401, {{"error", "no session"}}, ""});
  auto old = endLogin(*l, LoginEnd::operatorLogout);
  answer({200, m_publisher.loginInfo(*l), l->token});
  m_registry.closeAll(old);
}

}  // namespace tavrel::host
