#include "host/auth/Audit.h"
#include "host/log/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace tavrel::host {

std::string isoTimeNow() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[80];  // room for any int the compiler can imagine in each field
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

AuditLog::AuditLog(std::string file) : m_file(std::move(file)) {
  // Show what the trail already holds after a restart.
  std::ifstream in(m_file);
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    m_recent.push_back(std::move(j));
    if (m_recent.size() > kRecent) m_recent.pop_front();
  }
}

nlohmann::json AuditLog::record(const std::string& event, nlohmann::json entry, Clock::time_point now) {
  if (!entry.is_object()) entry = nlohmann::json::object();
  flushFolded(now);
  // What a logged-in user does is always written; a station without a login is a share of
  // the trail, so that a flood of anonymous tabs cannot bury it.
  auto user = entry.find("user");
  if (user != entry.end() && user->is_string() && user->get_ref<const std::string&>().empty()) {
    if (m_anonymousInWindow == 0 && m_folded.empty()) m_windowStart = now;
    if (++m_anonymousInWindow > kAnonymousPerMinute) {
      ++m_folded[event];
      entry["time"] = isoTimeNow();
      entry["event"] = event;
      entry["folded"] = true;
      return entry;
    }
  }
  return append(event, std::move(entry));
}

void AuditLog::flushFolded(Clock::time_point now) {
  if (now - m_windowStart < kFoldWindow) return;
  m_anonymousInWindow = 0;
  if (m_folded.empty()) return;
  long long count = 0;
  for (const auto& [event, n] : m_folded) count += n;
  nlohmann::json entry = {{"count", count}, {"events", m_folded}};
  m_folded.clear();
  append("folded", std::move(entry));
}

nlohmann::json AuditLog::append(const std::string& event, nlohmann::json entry) {
  entry["time"] = isoTimeNow();
  entry["event"] = event;
  std::string line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(m_file).parent_path(), ec);
  std::string why;
  // One write(2) per line with O_APPEND, so a crash leaves whole lines behind. A write the
  // disk cut short is cut back off the file: an entry is there whole or not at all, and the
  // next one never lands glued onto a torn one.
  int fd = ::open(m_file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    why = std::string("cannot open: ") + std::strerror(errno);
  } else {
    struct stat st {};
    off_t size = ::fstat(fd, &st) == 0 ? st.st_size : -1;
    // A line torn by an earlier crash or program stays a line of its own, for a reader to skip.
    char last = '\n';
    if (size > 0 && ::pread(fd, &last, 1, size - 1) == 1 && last != '\n') line.insert(line.begin(), '\n');
    // A short write is followed by another for the rest, which then tells the reason.
    size_t done = 0;
    int writeErrno = 0;
    while (done < line.size()) {
      ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        writeErrno = n < 0 ? errno : ENOSPC;
        break;
      }
      done += static_cast<size_t>(n);
    }
    if (done > 0 && done < line.size() && size >= 0 && ::ftruncate(fd, size) != 0)
      log::line("audit trail '" + m_file + "': cannot cut back a torn entry: " + std::strerror(errno));
    if (done < line.size())
      why = std::string("cannot append: ") + std::strerror(writeErrno) +
            (done > 0 ? " (the " + std::to_string(done) + " of " + std::to_string(line.size()) +
                            " bytes written were taken back)"
                      : std::string());
    else if (::fsync(fd) != 0 && errno != EINVAL)  // EINVAL: a file that cannot be synced, such as a pipe
      why = std::string("cannot sync: ") + std::strerror(errno);
    ::close(fd);
  }
  if (!why.empty()) {
    m_fault = "'" + m_file + "': " + why;
    log::line("audit trail " + *m_fault + "; not recorded: event '" + event + "'");
    return entry;
  }
  m_fault.reset();
  m_recent.push_back(entry);
  if (m_recent.size() > kRecent) m_recent.pop_front();
  return entry;
}

}  // namespace tavrel::host
