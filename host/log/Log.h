// The host's one log: a line per event on standard error, "tavrel-host: <what>", from any
// thread. Whatever a line carries from outside (a login name, a message's type, a file's
// text) may hold control characters: they are written escaped, so no input can end a line
// early, forge the line after it, or send a terminal escape code.
//
// How errors travel in the host, one way per layer (docs/errors.md says more):
//   - Parsers and stores (io/Config, auth/Users, history/, storage/): an exception of the
//     layer's own type naming the cause; the caller decides what it costs.
//   - Checks that refuse input (message checks, write checks, logins): a value naming why
//     (`std::optional<std::string>`, a refusal), never an exception; logged once, where the
//     refusal is acted on.
//   - The session layer and the server: std::exception caught at the edge of the one thing
//     that failed (a message, a procedure, a connection), logged here with what failed; the
//     host goes on.
//   - Nothing in the host writes to standard error but this log.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace tavrel::host::log {

// The text with every control character (and DEL) written as \n, \r, \t or \xHH, and a
// backslash doubled: a logged line is exactly one line of the log.
inline std::string escaped(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

namespace detail {
inline std::mutex& mutex() {
  static std::mutex m;
  return m;
}
inline std::string& program() {
  static std::string name = "tavrel-host";
  return name;
}
}  // namespace detail

// The name at the head of each line (tavrel-sim logs as itself); set before threads start.
inline void setProgram(std::string name) { detail::program() = std::move(name); }

// One line: "<program>: <text>", the text escaped.
inline void line(std::string_view text) {
  std::string l = detail::program() + ": " + escaped(text) + "\n";
  std::lock_guard lock(detail::mutex());
  std::fwrite(l.data(), 1, l.size(), stderr);
  std::fflush(stderr);
}

// A session's line: "session <id>: <text>".
inline void session(uint64_t id, std::string_view text) {
  line("session " + std::to_string(id) + ": " + std::string(text));
}

}  // namespace tavrel::host::log
