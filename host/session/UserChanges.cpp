// What a running host does when its users file or its audit trail changes under it: the
// users commands of another process take effect without a restart, and an audit trail that
// cannot be written is a fault that people see.
#include "host/log/Log.h"
#include "host/session/Sessions.h"
#include "platform/system/Services.h"

namespace tavrel::host {

using json = nlohmann::json;

void Sessions::applyUserChanges() {
  try {
    m_users.refresh();
    if (!m_usersFault.empty()) log::line("the users file can be read again");
    m_usersFault.clear();
  } catch (const UserError& e) {
    // Logins wait for a readable file; sessions keep what they have until it is one again.
    if (m_usersFault != e.what()) log::line(std::string(e.what()) + "; logins are refused until it is mended");
    m_usersFault = e.what();
    return;
  }
  // Changes from the users commands and from the host's own users screen alike.
  if (m_users.generation() == m_usersSeen) return;
  m_usersSeen = m_users.generation();
  std::vector<uint64_t> ids;
  for (auto& [id, l] : m_registry.logins()) ids.push_back(id);
  for (uint64_t id : ids) {
    Login* l = loginById(id);
    if (!l || l->user.empty()) continue;
    std::optional<User> u = m_users.find(l->user);
    if (u && u->level >= l->level) continue;  // a raised level counts from the next login
    // A tab whose procedure waits gets its new panel when the procedure ends (loginChanged).
    if (!u) {
      m_registry.closeAll(endLogin(*l, LoginEnd::userRemoved));
      continue;
    }
    audit(l, "level-lowered", {{"from", l->level}, {"to", u->level}});
    l->level = u->level;  // a panel reads the access level when it is built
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
        m_procedures.run(*x, [this] { m_procedures.showBox(textStore().lookup("Standard.15003").value_or("Standard.15003")); });
      },
      id);
}

}  // namespace tavrel::host
