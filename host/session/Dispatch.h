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

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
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
  // Each connection's input budget a second, and what it may save up: a knob dragged at 60
  // moves a second passes, a few trends or machine switches a second do, a flood does not.
  static constexpr double kInputBudget = 100, kInputBurst = 200;

  Dispatch(Registry& registry, Procedures& procedures, UiLoop& loop, CurrentSession& current, Sessions& sessions)
      : m_registry(registry), m_procedures(procedures), m_loop(loop), m_current(current), m_sessions(sessions) {}

  // Filled before the host serves, read-only afterwards (the network thread reads it).
  MessageTable& messages() { return m_messages; }
  const MessageTable& messages() const { return m_messages; }

  // Network thread: a WebSocket text of a connection. Beyond the connection's input budget
  // (each rule's cost) it is dropped unread.
  void received(uint64_t connection, const std::string& text);
  // Network thread: the connection ended; its budget goes.
  void closed(uint64_t connection);
  // UI thread: a client message of a session, its rule looked up here.
  void input(uint64_t sessionId, json msg);

  // Called with the session of each message that has a handler, before it runs.
  std::function<void(Session&)> onInput;

  // Logs input that is refused, with its session.
  static void dropped(const Session* s, const std::string& why);

 private:
  // UI thread: the message with the rule the network thread found (null: no such type).
  void dispatch(uint64_t sessionId, const MessageRule* rule, json msg);
  // Takes back what refused input added to its login's idle time.
  struct Touch {
    Session::Clock::time_point before, arrived;
  };
  void untouch(uint64_t sessionId, const MessageRule* rule, Touch touched);
  // Network thread: takes the cost from the connection's budget; false when it has too little.
  bool spend(uint64_t connection, double cost);

  // A connection's input budget: costs taken, refilled at kInputBudget a second.
  struct Budget {
    double left = kInputBurst;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  };

  Registry& m_registry;
  Procedures& m_procedures;
  UiLoop& m_loop;
  CurrentSession& m_current;
  Sessions& m_sessions;
  MessageTable m_messages;
  std::mutex m_budgetMutex;
  std::map<uint64_t, Budget> m_budgets;  // connection -> its input budget (network thread)
};

}  // namespace tavrel::host
