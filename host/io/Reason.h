// Why a machine is not connected or a request failed, as a code with its parameters: each
// station says it in its own language from the code, and the host's log says it in English.
// A station that has no words for a code (an older client) shows the English text sent along.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavrel::io {

struct Reason {
  std::string code;  // empty: no reason
  // Language-neutral values: addresses, numbers, the operating system's or OpenSSL's words.
  std::vector<std::pair<std::string, std::string>> args;
  // What it came from, said where the template names {cause} ("write failed: {cause}"): none or one.
  std::vector<Reason> cause;

  bool empty() const { return code.empty(); }
  std::string arg(const std::string& name) const;
  // The English words, for the log and for stations without words for the code.
  std::string text() const;
  bool operator==(const Reason&) const = default;
};

Reason reason(std::string code, std::vector<std::pair<std::string, std::string>> args = {});
// A reason that says what another one led to, e.g. because("write-failed", why).
Reason because(std::string code, Reason cause, std::vector<std::pair<std::string, std::string>> args = {});

// Why a connect or an open failed, from its errno, for a place ("10.0.0.20:502", "/dev/ttyUSB0").
Reason connectReason(int err, const std::string& where);

// {"code": "refused", "where": "10.0.0.20:502"}: the code and its parameters, for the stations.
nlohmann::json reasonJson(const Reason& r);

// Every code and its English template, for the tests that hold the stations' words to them.
const std::vector<std::pair<const char*, const char*>>& reasonTemplates();

}  // namespace tavrel::io
