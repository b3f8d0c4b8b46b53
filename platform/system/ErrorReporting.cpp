/*
 * Records each reported error twice: in a list shared by the whole process, and as one
 * tab-separated line appended to a log file. The list comes first, so a report whose line cannot
 * be written is still held in memory when the file error is raised. Message texts take a separate
 * path: they are kept in their own object and echoed to stderr.
 */
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>

#include "platform/basic/Convert.h"
#include "platform/basic/RuntimeError.h"
#include "platform/system/Services.h"

namespace tavrel {

namespace {

constexpr size_t kRecentReports = 100;
constexpr int32_t kPathFileAccess = 75;  // "Path/File access error"

struct Recent {
  std::mutex lock;
  std::vector<ErrorReport> reports;
};

// A function-local static is created on first use, so reports made during static initialization
// already find it.
Recent& recentReports() {
  static Recent r;
  return r;
}

// Seconds and milliseconds come from the same clock reading, so they cannot disagree. A time 1234
// ms after the epoch gives "1970-01-01T00:00:01.234Z".
std::string utcNow() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

// One report is one line: tabs and line breaks inside a field become blanks.
std::string field(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return out;
}

}  // namespace

void RecordingMessageBox::show(const std::string& text) {
  texts.push_back(text);
  std::fprintf(stderr, "message: %s\n", text.c_str());
}

LogReporter::LogReporter(std::string logPath) : m_path(std::move(logPath)) {}

void LogReporter::ErrMessage(double number, const std::string& description, const std::string& source,
                             const std::string& procedure, bool firstReport) {
  ErrorReport r{utcNow(), number, description, source, procedure, firstReport};
  {
    Recent& recent = recentReports();
    std::lock_guard guard(recent.lock);
    recent.reports.push_back(r);
    // Drops from the front, where the oldest are: with 101 reports, one goes and 100 stay.
    if (recent.reports.size() > kRecentReports)
      recent.reports.erase(recent.reports.begin(), recent.reports.end() - kRecentReports);
  }

  // time, number, description, source, procedure, first report (1 or 0), tab-separated.
  std::string line = r.time + '\t' + numberText(number) + '\t' + field(description) + '\t' + field(source) + '\t' +
                     field(procedure) + '\t' + (firstReport ? "1" : "0") + '\n';
  // The result of creating the folder is not checked here; if the folder is still missing, fopen
  // fails and the error is raised below.
  std::error_code ec;
  std::filesystem::path parent = std::filesystem::path(m_path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  std::FILE* f = std::fopen(m_path.c_str(), "ab");
  bool written = f && std::fwrite(line.data(), 1, line.size(), f) == line.size();
  // Closing flushes the buffered line, so a full disk may show only now; a failed close therefore
  // counts as not written.
  if (f && std::fclose(f) != 0) written = false;
  if (!written) raise(kPathFileAccess, "Cannot append to the error log '" + m_path + "'", "LogReporter");
}

void LogReporter::CloseMe() { m_closed = true; }

const std::vector<ErrorReport>& LogReporter::recent() { return recentReports().reports; }

void LogReporter::clearRecent() {
  Recent& recent = recentReports();
  std::lock_guard guard(recent.lock);
  recent.reports.clear();
}

}  // namespace tavrel
