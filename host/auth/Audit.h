// The audit trail: one JSON object per line, appended to a log of the installation and
// flushed at once; the most recent entries are kept for the browser's service view.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tavrel::host {

class AuditLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kRecent = 200;
  // Entries of stations where nobody is logged in ("user" empty) that are written a minute;
  // the rest of that minute's are counted by event and written as one "folded" line.
  static constexpr int kAnonymousPerMinute = 20;
  static constexpr auto kFoldWindow = std::chrono::minutes(1);

  explicit AuditLog(std::string file);
  // Adds "time" (ISO 8601 UTC) and "event" to the entry, appends it, and returns it. When
  // the line cannot be written, fault() says why (with the system's errno text) until a later
  // line is written, standard error says so, and the entry is not among the recent ones.
  // An anonymous entry beyond the minute's share is only counted: it comes back with
  // "folded": true and is not written.
  nlohmann::json record(const std::string& event, nlohmann::json entry, Clock::time_point now = Clock::now());
  // Writes the count of the entries folded in a minute that has passed (the heartbeat calls it).
  void flushFolded(Clock::time_point now = Clock::now());
  const std::optional<std::string>& fault() const { return m_fault; }
  const std::deque<nlohmann::json>& recent() const { return m_recent; }
  const std::string& file() const { return m_file; }

 private:
  std::string m_file;
  std::deque<nlohmann::json> m_recent;
  std::optional<std::string> m_fault;
  nlohmann::json append(const std::string& event, nlohmann::json entry);

  Clock::time_point m_windowStart{};
  int m_anonymousInWindow = 0;
  std::map<std::string, long long> m_folded;  // event -> entries counted, not written
};

std::string isoTimeNow();

}  // namespace tavrel::host
