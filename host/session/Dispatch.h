// Client messages from a tab's connection to its panel: parsed and matched to their rule
// on the network thread (which also decides whether they wait behind the session's message
// boxes), then checked and handled on the UI loop with that same rule. A handler that needs
// the panel runs as a procedure of the session.
//
// To add a message: give its type a rule in the table before the host serves
// (addPanelMessages, addScreenMessages): its handler, the checks of every field the handler
// reads (MessageTable.h), and whether it waits behind a box, needs a panel, counts as the
// operator's input.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "host/core/UiLoop.h"
#include "host/session/MessageTable.h"
#include "host/session/Procedures.h"
#include "host/session/Registry.h"

namespace tavrel::host {

class Sessions;

class Dispatch {
 public:
  using json = nlohmann::json;

  Dispatch(Registry& registry, Procedures& procedures, UiLoop& loop, CurrentSession& current, Sessions& sessions)
      : m_registry(registry), m_procedures(procedures), m_loop(loop), m_current(current), m_sessions(sessions) {}

  // Filled before the host serves, read-only afterwards (the network thread reads it).
  MessageTable& messages() { return m_messages; }
  const MessageTable& messages() const { return m_messages; }

  // Network thread: a WebSocket text of a connection.
  void received(uint64_t connection, const std::string& text);
  // UI thread: a client message of a session, its rule looked up here.
  void input(uint64_t sessionId, json msg);

  // Logs input that is refused, with its session.
  static void dropped(const Session* s, const std::string& why);

 private:
  // UI thread: the message with the rule the network thread found (null: no such type).
  void dispatch(uint64_t sessionId, const MessageRule* rule, json msg);

  Registry& m_registry;
  Procedures& m_procedures;
  UiLoop& m_loop;
  CurrentSession& m_current;
  Sessions& m_sessions;
  MessageTable m_messages;
};

}  // namespace tavrel::host
