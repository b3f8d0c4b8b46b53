// The client message table: for each message type a browser may send, what it may do (its
// handler) and what it is checked against first. Checks run on the UI thread in order; the
// first refusal drops the message with its reason. Fill the table before the host serves:
// the network thread reads it (to know which messages wait behind a message box).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/session/Session.h"

namespace tavrel::host {

class Sessions;

struct MessageContext {
  Sessions& sessions;
  Session& session;
  const nlohmann::json& msg;
  // Drops the message with a reason (logged, nothing else happens).
  void drop(const std::string& why) const;
  // Set by drop: refused input never counts as the operator's for the idle logout.
  mutable bool refused = false;
};

// Answers why a message is refused, or nothing when it passes.
using MessageCheck = std::function<std::optional<std::string>(const Session&, const nlohmann::json&)>;
using MessageHandler = std::function<void(MessageContext&)>;

struct MessageRule {
  MessageHandler handle;
  std::vector<MessageCheck> checks;
  bool heldBehindBox = true;  // waits while a message box of its session is open
  bool needsPanel = true;     // dropped silently when the session has no panel
  bool operatorInput = true;  // counts as activity for the idle logout
  // What the message costs of its connection's input budget (Dispatch::kInputBudget): work
  // off the UI thread or a new panel costs more than a key press.
  double cost = 1;
};

class MessageTable {
 public:
  // Adds or replaces the rule of a type.
  void add(const std::string& type, MessageRule rule) { m_rules[type] = std::move(rule); }
  // Adds a check to an existing type's rule (e.g. a rate limit); false for an unknown type.
  bool addCheck(const std::string& type, MessageCheck check);
  const MessageRule* find(const std::string& type) const;
  std::vector<std::string> types() const;

 private:
  std::map<std::string, MessageRule> m_rules;
};

// Checks for the common fields.
namespace checks {
// An integer field within [lo, hi].
MessageCheck integer(const char* field, long long lo, long long hi, std::string what);
// A finite number within [lo, hi].
MessageCheck number(const char* field, double lo, double hi, std::string what);
// An unsigned integer field.
MessageCheck unsignedId(const char* field, std::string what);
// A string field from a fixed set.
MessageCheck oneOf(const char* field, std::vector<std::string> allowed, std::string what);
// A string field (any text; the handler decides what it means).
MessageCheck text(const char* field, std::string what);
// A session logged in with at least this access level.
MessageCheck minLevel(int level);
}  // namespace checks

// A WebSocket text as a client message: a JSON object with a string "t"; nothing otherwise.
std::optional<nlohmann::json> clientMessage(const std::string& text);

// Reads a field a check has already passed.
inline int intField(const nlohmann::json& msg, const char* field) { return static_cast<int>(msg[field].get<long long>()); }
inline double numberField(const nlohmann::json& msg, const char* field) { return msg[field].get<double>(); }
inline std::string textField(const nlohmann::json& msg, const char* field) { return msg[field].get<std::string>(); }

}  // namespace tavrel::host
