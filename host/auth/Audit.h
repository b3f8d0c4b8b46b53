// The audit trail: one JSON object per line, appended to a log of the installation and
// flushed at once; the most recent entries are kept for the browser's service view.
#pragma once

#include <deque>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tavrel::host {

class AuditLog {
 public:
  static constexpr size_t kRecent = 200;
  explicit AuditLog(std::string file);
  // Adds "time" (ISO 8601 UTC) and "event" to the entry, appends it, and returns it. When
  // the line cannot be written, fault() says why (with the system's errno text) until a later
  // line is written, standard error says so, and the entry is not among the recent ones.
  nlohmann::json record(const std::string& event, nlohmann::json entry);
  const std::optional<std::string>& fault() const { return m_fault; }
  const std::deque<nlohmann::json>& recent() const { return m_recent; }
  const std::string& file() const { return m_file; }

 private:
  std::string m_file;
  std::deque<nlohmann::json> m_recent;
  std::optional<std::string> m_fault;
};

std::string isoTimeNow();

}  // namespace tavrel::host
