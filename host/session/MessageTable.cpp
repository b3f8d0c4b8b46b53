/*
 * Keeps the rules for client messages by type and builds the checks those rules carry. Each
 * factory under checks returns a closure that answers its refusal text, or nothing when the
 * message passes. The closures own their texts but hold the field name as a bare pointer, so it
 * must outlive the rule, as a string literal does.
 */
#include "host/session/MessageTable.h"

#include <algorithm>
#include <cmath>

#include "host/session/Dispatch.h"

namespace tavrel::host {

using json = nlohmann::json;

// Does not end the handler: the caller has to return by itself afterwards.
void MessageContext::drop(const std::string& why) const {
  refused = true;
  Dispatch::dropped(&session, why);
}

// The new check runs after those already there, so it may rely on fields they passed. A later
// add() of the same type replaces the rule and loses it.
bool MessageTable::addCheck(const std::string& type, MessageCheck check) {
  auto it = m_rules.find(type);
  if (it == m_rules.end()) return false;
  it->second.checks.push_back(std::move(check));
  return true;
}

// The pointer stays valid while other types are added, since map nodes do not move.
const MessageRule* MessageTable::find(const std::string& type) const {
  auto it = m_rules.find(type);
  return it == m_rules.end() ? nullptr : &it->second;
}

std::vector<std::string> MessageTable::types() const {
  std::vector<std::string> out;
  for (const auto& [type, rule] : m_rules) out.push_back(type);
  return out;
}

namespace checks {

MessageCheck integer(const char* field, long long lo, long long hi, std::string what) {
  return [field, lo, hi, what = std::move(what)](const Session&, const json& msg) -> std::optional<std::string> {
    auto it = msg.find(field);
    // A float is refused even when whole: with bounds 1 to 36, 36 passes, 36.0 and 37 do not.
    if (it == msg.end() || !it->is_number_integer()) return what;
    auto v = it->get<long long>();
    if (v < lo || v > hi) return what;
    return std::nullopt;
  };
}

MessageCheck number(const char* field, double lo, double hi, std::string what) {
  return [field, lo, hi, what = std::move(what)](const Session&, const json& msg) -> std::optional<std::string> {
    auto it = msg.find(field);
    if (it == msg.end() || !it->is_number()) return what;
    double v = it->get<double>();
    // NaN compares false with both bounds, so without isfinite it would pass.
    if (!std::isfinite(v) || v < lo || v > hi) return what;
    return std::nullopt;
  };
}

MessageCheck unsignedId(const char* field, std::string what) {
  return [field, what = std::move(what)](const Session&, const json& msg) -> std::optional<std::string> {
    auto it = msg.find(field);
    // The parser stores 7 as unsigned but -7 as signed, so negatives are refused here.
    if (it == msg.end() || !it->is_number_unsigned()) return what;
    return std::nullopt;
  };
}

MessageCheck oneOf(const char* field, std::vector<std::string> allowed, std::string what) {
  return [field, allowed = std::move(allowed), what = std::move(what)](const Session&,
                                                                       const json& msg) -> std::optional<std::string> {
    auto it = msg.find(field);
    if (it == msg.end() || !it->is_string()) return what;
    if (std::find(allowed.begin(), allowed.end(), it->get<std::string>()) == allowed.end()) return what;
    return std::nullopt;
  };
}

MessageCheck text(const char* field, std::string what) {
  return [field, what = std::move(what)](const Session&, const json& msg) -> std::optional<std::string> {
    auto it = msg.find(field);
    // An empty string passes.
    if (it == msg.end() || !it->is_string()) return what;
    return std::nullopt;
  };
}

MessageCheck minLevel(int level) {
  return [level](const Session& s, const json&) -> std::optional<std::string> {
    // The user is tested too, so even level 0 needs a login.
    if (s.user().empty() || s.level() < level) return "needs access level " + std::to_string(level);
    return std::nullopt;
  };
}

}  // namespace checks

std::optional<json> clientMessage(const std::string& text) {
  // With exceptions off, malformed text yields a discarded value instead of throwing.
  auto msg = json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return std::nullopt;
  auto t = msg.find("t");
  if (t == msg.end() || !t->is_string()) return std::nullopt;
  return msg;
}

}  // namespace tavrel::host
