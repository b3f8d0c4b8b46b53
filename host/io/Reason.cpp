// The reasons' codes and their English. The stations' words for the same codes are in
// web/reasons.js; a browser test holds them to this table.
#include "host/io/Reason.h"

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

namespace tavrel::io {

namespace {

// {name} is a parameter; a part in [ ] is left out when a parameter in it is missing.
// One line per code: the browser test reads them from here.
const std::vector<std::pair<const char*, const char*>> kTemplates = {
    {"not-yet", "not connected yet"},
    {"name-unresolved", "the name {host} does not resolve[ ({detail})]"},
    {"refused", "connection refused by {where} (nothing listens on that port)"},
    {"no-route", "{where} cannot be reached (no route)"},
    {"connect-timeout", "{where} does not answer (connect timed out)"},
    {"no-device", "{where} does not exist"},
    {"permission", "{where}: permission denied"},
    {"device-busy", "{where} is in use by another program"},
    {"connect-failed", "cannot connect to {where}[: {detail}]"},
    {"no-context", "cannot create a Modbus context[: {detail}]"},
    {"busy", "the controller is busy (exception {exception}[: {name}])"},
    {"exception", "exception response {exception}[: {name}]"},
    {"timeout", "no answer within the timeout ({ms} ms)"},
    {"bad-answer", "bad answer[: {detail}]"},
    {"short-answer", "bad answer: short response"},
    {"crc", "bad answer: CRC mismatch"},
    {"wrong-unit", "bad answer: from unit {unit}"},
    {"wrong-function", "bad answer: another function"},
    {"lost", "connection lost[: {detail}]"},
    {"gateway-closed", "connection lost: the gateway closed the connection"},
    {"mqtt-client", "cannot create an MQTT client"},
    {"broker-unreachable", "cannot reach the broker {where}[: {detail}]"},
    {"broker-lost", "connection to the broker lost[: {detail}]"},
    {"tls", "TLS with the broker {where} failed[: {detail}]"},
    {"login-wrong", "the broker refused the login of user {user}: wrong user name or password"},
    {"login-needed", "the broker refused the connection: it wants a login"},
    {"broker-refused", "the broker refused the connection (code {rc})[: {detail}]"},
    {"disconnected", "disconnected from the broker"},
    {"controller-offline", "the controller is offline"},
    {"not-confirmed", "zone {zone}: the controller did not confirm the set-points in time"},
    {"no-connection", "no connection"},
    {"zone-data", "zone {zone}: {cause}"},
    {"invalid-data", "invalid data"},
    {"short-response", "short response"},
    {"state-range", "state {value} out of range"},
    {"fault-range", "fault number {value} out of range"},
    {"actual-nan", "actual value is not a number"},
    {"output-nan", "output is not a number"},
    {"actual-range", "actual value {value} outside {min}..{max}"},
    {"output-range", "output {value} outside {min}..{max}"},
    {"set-point-nan", "set-point {n} is not a number"},
    {"set-point-range", "set-point {n} {value} outside its absolute limits {min}..{max}"},
    {"live-no-object", "live message is no JSON object"},
    {"live-incomplete", "live message lacks fault, state, actual or output"},
    {"not-in-map", "zone {zone} is not in the register map"},
    {"does-not-fit", "{field} does not fit its register"},
    {"marker-not-reset", "the controller has not reset the change marker of the last change"},
    {"write-failed", "write failed: {cause}"},
    {"marker-not-read", "change marker not read: {cause}"},
    {"marker-not-written", "change marker not written: {cause}"},
    {"read-back-failed", "read-back failed: {cause}"},
    {"holds-other", "the controller holds other values than were written"},
    {"shows-other", "the machine shows other set-points"},
    {"replaced", "replaced by a newer write before the machine showed it"},
    {"too-many-writes", "too many writes waiting"},
    {"zone-not-mapped", "zone not mapped"},
    {"publish-failed", "publish failed: {detail}"},
    {"past-deadline", "the controller did not take the set-points before their deadline"},
    {"not-taken", "the controller did not take the set-points"},
    {"broker-lost-unconfirmed", "connection to the broker lost before the controller confirmed"},
    {"offline-unconfirmed", "the controller went offline before it confirmed"},
    {"unconfirmed-in-time", "the controller did not confirm the set-points in time"},
};

// Fills the parameters; a bracketed part goes with its missing parameter.
std::string fill(const std::string& t, const Reason& r, size_t& at, bool& missing, char end) {
  // The position is shared by reference with the nested calls, so each level carries on where the
  // inner one stopped. The top level ends on '\0', which no template contains, and so runs to the
  // end of the string.
  std::string out;
  while (at < t.size() && t[at] != end) {
    char c = t[at++];
    if (c == '[') {
      // A bracketed part has its own flag, so a parameter missing in it drops that part alone.
      // With where = plc1 and no detail, "cannot connect to {where}[: {detail}]" becomes "cannot
      // connect to plc1".
      bool inner = false;
      std::string part = fill(t, r, at, inner, ']');
      // The nested call stops at the bracket without consuming it; if it were not skipped here, it
      // would be copied into the text.
      ++at;  // the ]
      if (!inner) out += part;
    } else if (c == '{') {
      // Every { in a template needs its }: without one, find returns npos and close + 1 wraps to
      // 0, which would start the template over.
      size_t close = t.find('}', at);
      std::string name = t.substr(at, close - at);
      at = close + 1;
      std::string v = r.arg(name);
      // An empty value counts as missing, so a blank detail removes its bracketed part. Outside
      // brackets the flag has no effect and the parameter just leaves a gap.
      if (v.empty()) missing = true;
      out += v;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string Reason::arg(const std::string& name) const {
  // A nested reason is worded on demand, so text, fill and arg recurse down the chain of causes:
  // zone-data with zone 3 and the cause invalid-data reads "zone 3: invalid data". It takes
  // precedence over an argument of the same name.
  if (name == "cause" && !cause.empty()) return cause.front().text();
  for (const auto& [k, v] : args)
    if (k == name) return v;
  return {};
}

// ProcessIo keys its once-only problem reports on this text and erases them by "no connection" and
// the prefix "zone N:". Rewording those two templates means changing ProcessIo::apply too, or a
// recurring problem would no longer be reported.
std::string Reason::text() const {
  if (code.empty()) return {};
  for (const auto& [c, t] : kTemplates) {
    if (code != c) continue;
    size_t at = 0;
    bool missing = false;
    return fill(t, *this, at, missing, '\0');
  }
  // A code without a template is shown as it stands, without its arguments or cause.
  return code;
}

// The code is not checked against the table here; a mistyped one only shows up as the bare code in
// the text.
Reason reason(std::string code, std::vector<std::pair<std::string, std::string>> args) {
  return Reason{std::move(code), std::move(args), {}};
}

Reason because(std::string code, Reason cause, std::vector<std::pair<std::string, std::string>> args) {
  Reason r{std::move(code), std::move(args), {}};
  // An empty cause is not stored, so {cause} then counts as missing and the JSON has no cause
  // entry.
  if (!cause.empty()) r.cause.push_back(std::move(cause));
  return r;
}

// Takes an errno value; those without a case of their own keep the system's wording as the detail.
Reason connectReason(int err, const std::string& where) {
  switch (err) {
    case ECONNREFUSED: return reason("refused", {{"where", where}});
    case EHOSTUNREACH:
    case ENETUNREACH: return reason("no-route", {{"where", where}});
    case ETIMEDOUT: return reason("connect-timeout", {{"where", where}});
    case ENOENT: return reason("no-device", {{"where", where}});
    case EACCES:
    case EPERM: return reason("permission", {{"where", where}});
    case EBUSY: return reason("device-busy", {{"where", where}});
    default: return reason("connect-failed", {{"where", where}, {"detail", std::strerror(err)}});
  }
}

// Arguments lie flat beside the code, as strings, and a cause becomes a nested object:
// write-failed caused by a timeout of 500 ms gives
// {"code":"write-failed","cause":{"code":"timeout","ms":"500"}}. An argument named code would
// overwrite the reason's own.
nlohmann::json reasonJson(const Reason& r) {
  nlohmann::json j = {{"code", r.code}};
  for (const auto& [k, v] : r.args) j[k] = v;
  if (!r.cause.empty()) j["cause"] = reasonJson(r.cause.front());
  return j;
}

const std::vector<std::pair<const char*, const char*>>& reasonTemplates() { return kTemplates; }

}  // namespace tavrel::io
