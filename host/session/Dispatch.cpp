#include "host/session/Dispatch.h"

#include <algorithm>
#include <atomic>

#include "host/log/Log.h"

namespace tavrel::host {

void Dispatch::dropped(const Session* s, const std::string& why) { log::session(s ? s->id : 0, "dropped input: " + why); }

void Dispatch::received(uint64_t connection, const std::string& text) {
  auto msg = clientMessage(text);
  if (!msg) return log::line("connection " + std::to_string(connection) + ": dropped a malformed message");
  const MessageRule* rule = m_messages.find((*msg)["t"].get<std::string>());
  if (rule && !rule->handle) return;  // a keep-alive
  uint64_t sessionId = m_registry.sessionOf(connection);
  if (!sessionId) return;  // closed, or cut off at a token rotation
  // Beyond its budget a connection's messages go unread by the panel: a flood of costly ones
  // costs the host the parsing only.
  if (!spend(connection, rule ? rule->cost : 1)) {
    static std::atomic<int> told{0};
    if (told++ % 1000 == 0) log::line("connection " + std::to_string(connection) + ": input beyond its budget dropped");
    return;
  }
  uint64_t hold = !rule || rule->heldBehindBox ? sessionId : 0;
  m_loop.post(
      [this, connection, sessionId, rule, msg = std::move(*msg)]() mutable {
        // The input of a connection that closed (or was cut off) meanwhile is dropped, not
        // worked through.
        if (m_registry.sessionOf(connection) != sessionId) return;
        dispatch(sessionId, rule, std::move(msg));
      },
      hold);
}

void Dispatch::closed(uint64_t connection) {
  std::lock_guard lock(m_budgetMutex);
  m_budgets.erase(connection);
}

bool Dispatch::spend(uint64_t connection, double cost) {
  std::lock_guard lock(m_budgetMutex);
  Budget& b = m_budgets[connection];
  auto now = std::chrono::steady_clock::now();
  b.left = std::min(kInputBurst, b.left + std::chrono::duration<double>(now - b.last).count() * kInputBudget);
  b.last = now;
  if (b.left < cost) return false;
  b.left -= cost;
  return true;
}

void Dispatch::input(uint64_t sessionId, json msg) {
  const MessageRule* rule = m_messages.find(msg.value("t", ""));
  dispatch(sessionId, rule, std::move(msg));
}

void Dispatch::dispatch(uint64_t sessionId, const MessageRule* rule, json msg) {
  Session* s = m_registry.byId(sessionId);
  if (!s) return;
  if (!rule) {
    if (s->panel) dropped(s, "unknown message type '" + msg.value("t", "") + "'");
    return;
  }
  if (rule->needsPanel && !s->panel) return;
  if (!rule->handle) return;
  if (onInput) onInput(*s);
  SessionScope scope(m_current, s);
  // The login's idle clock before and after this message, so a refusal can put it back.
  const Touch touched{s->login->lastInput, Session::Clock::now()};
  // A slip in a check or a handler costs this one message, never the host.
  try {
    for (const auto& check : rule->checks)
      if (auto why = check(*s, msg)) return dropped(s, *why);
    // Only input that passed its checks and its handler is the operator's: dropped, unknown
    // or refused messages do not keep a login alive. It counts from its arrival, so that a box
    // it opens is read within the idle time, and is taken back when the handler refuses it.
    if (rule->operatorInput) s->login->lastInput = touched.arrived;
    if (!rule->needsPanel) {
      MessageContext context{m_sessions, *s, msg};
      rule->handle(context);
      if (context.refused) untouch(sessionId, rule, touched);
      return;
    }
  } catch (const std::exception& e) {
    untouch(sessionId, rule, touched);
    return dropped(s, "'" + msg.value("t", "") + "' failed: " + e.what());
  }
  // A panel procedure on the session's own stack: while it waits, nobody else does.
  m_procedures.run(*s, [this, sessionId, rule, touched, msg = std::move(msg)] {
    Session* x = m_registry.byId(sessionId);
    if (!x || !x->panel) return;
    MessageContext context{m_sessions, *x, msg};
    try {
      rule->handle(context);
    } catch (const std::exception& e) {
      context.refused = true;
      dropped(x, "'" + msg.value("t", "") + "' failed: " + e.what());
    }
    if (context.refused) untouch(sessionId, rule, touched);
  });
}

void Dispatch::untouch(uint64_t sessionId, const MessageRule* rule, Touch touched) {
  Session* s = m_registry.byId(sessionId);
  // Unless later input has counted since.
  if (rule->operatorInput && s && s->login && s->login->lastInput == touched.arrived) s->login->lastInput = touched.before;
}

}  // namespace tavrel::host
