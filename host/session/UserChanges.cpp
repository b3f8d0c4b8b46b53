// What a running host does when its users file or its audit trail changes under it: the
// users commands of another process take effect without a restart, and an audit trail that
// cannot be written is a fault that people see.
#include <cstdio>

#include "host/session/Sessions.h"
#include "platform/system/Services.h"

namespace tavrel::host {

using json = nlohmann::json;

void Sessions::applyUserChanges() {
  try {
    m_users.refresh();
    if (!m_usersFault.empty()) std::fprintf(stderr, "tavrel-host: the users file can be read again\n");
    m_usersFault.clear();
  } catch (const UserError& e) {
    // Logins wait for a readable file; sessions keep what they have until it is one again.
    if (m_usersFault != e.what()) std::fprintf(stderr, "tavrel-host: %s; logins are refused until it is mended\n", e.what());
    m_usersFault = e.what();
    return;
  }
  // Changes from the users commands and from the host's own users screen alike.
  if (m_users.generation() == m_usersSeen) return;
  m_usersSeen = m_users.generation();
  for (auto& [id, l] : m_logins) {
    if (l->user.empty()) continue;
    std::optional<User> u = m_users.find(l->user);
    if (u && u->level >= l->level) continue;  // a raised level counts from the next login
    // A tab whose procedure waits gets its new panel when the procedure ends (loginChanged).
    if (!u) {
      audit(l.get(), "logout", {{"reason", "user removed"}});
      l->user.clear();
      l->level = 0;
      rotateToken(*l);
      for (uint64_t sid : l->sessions)
        if (Session* s = byId(sid)) m_publisher.sendTo(*s, {{"t", "loggedOut"}, {"reason", "user removed"}});
    } else {
      audit(l.get(), "level-lowered", {{"from", l->level}, {"to", u->level}});
      l->level = u->level;  // a panel reads the access level when it is built
    }
    loginChanged(*l);
  }
}

void Sessions::auditFault(Session* s, const std::string& event) {
  m_services.report({75, "audit trail " + m_audit.fault().value_or("?") + "; not recorded: event '" + event + "'",
                     "tavrel-host", "audit", false});
  if (!s) return;
  // Told after the change's own procedure, as a box of its own in the station's language.
  uint64_t id = s->id;
  m_loop.post(
      [this, id] {
        Session* x = byId(id);
        if (!x) return;
        runProcedure(*x, [this] { showBox(textStore().lookup("Standard.15003").value_or("Standard.15003")); });
      },
      id);
}

}  // namespace tavrel::host
