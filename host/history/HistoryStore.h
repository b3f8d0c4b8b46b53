// The installation's history database (Host/history.db, SQLite): zone samples for the trends
// and the alarm list, kept for a retention period and read back downsampled for drawing.
//
// Samples come in once a second per zone; a zone's sample is stored only when it moved by more
// than the deadband since the last stored one (or a minute passed), so that a steady machine
// costs little. Reads give at most one minimum/maximum pair per pixel column. Times are
// milliseconds since the Unix epoch, given by the caller, so that tests choose the clock.
// Not thread-safe: one owner thread (the host's UI loop).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

struct sqlite3;

namespace tavrel::history {

// One second of one zone: the actual value, the set-point, the tolerance band as absolute
// limits and the controller output in %.
struct Sample {
  double actual = 0, setPoint = 0, lower = 0, upper = 0, output = 0;
};

// One pixel column of a read: the time span it covers and the extremes within it (for the
// set-point the highest, for the band the widest).
struct Bucket {
  int64_t first = 0, last = 0;  // time of its first and last sample
  double actualMin = 0, actualMax = 0;
  double outputMin = 0, outputMax = 0;
  double setPoint = 0, lower = 0, upper = 0;
};

// What each alarm's record holds; state is one of the AlarmState names ("normal", ...).
struct AlarmRecord {
  int64_t id = 0;
  std::string machine;   // designation, empty for the host's own alarms
  int zone = 0;          // 1..24, 0 for the host's own alarms
  std::string source;    // "fault", "deviation", "sensor", "host"
  int number = 0;        // fault number (fault), or 0
  std::string text;      // text reference ("@Tavrel.22") or a plain text
  std::string state = "unack-active";
  int64_t raised = 0;
  std::optional<int64_t> returned, acknowledged;
  std::string acknowledgedBy;
  int64_t changed = 0;  // last change, for retention and for clients that catch up
};

struct Deadband {
  double actual = 0.5;   // K
  double output = 1.0;   // %
  int64_t keepAliveMs = 60'000;  // a sample at least this often, even when nothing moved
};

class HistoryStore {
 public:
  // Opens (and creates) the database; raises std::runtime_error naming the file on failure.
  explicit HistoryStore(const std::string& file, Deadband deadband = {});
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Offers one sample of a zone; answers whether it will be stored (deadband passed). Stored
  // samples are buffered until commit(), which writes them in one transaction.
  bool offer(const std::string& machine, int zone, int64_t t, const Sample& s);
  void commit();

  // At most `columns` buckets between from and to (inclusive), oldest first; the last stored
  // sample before `from` comes first as a bucket of its own, so that a line starts at the left
  // edge even when the zone was steady.
  std::vector<Bucket> read(const std::string& machine, int zone, int64_t from, int64_t to, int columns);

  // Alarms: a new record gets its id; update() writes every field of a known id.
  int64_t insertAlarm(AlarmRecord& a);
  void updateAlarm(const AlarmRecord& a);
  // Newest first (by raise time), at most `limit`.
  std::vector<AlarmRecord> alarms(size_t limit = 1000);
  // The alarms not yet back to normal, for the alarm model after a restart.
  std::vector<AlarmRecord> openAlarms();

  // Drops samples older than `keepMs` before `now`, and alarms back to normal whose last change
  // is that old. Answers the rows removed.
  int64_t prune(int64_t now, int64_t keepMs);

  int64_t sampleCount();
  const std::string& file() const { return m_file; }

 private:
  void exec(const char* sql);
  std::string m_file;
  Deadband m_deadband;
  sqlite3* m_db = nullptr;
  struct Last {
    int64_t t;
    Sample s;
  };
  std::map<std::pair<std::string, int>, Last> m_last;
  std::vector<std::tuple<std::string, int, int64_t, Sample>> m_pending;
};

// Reads of the history on a thread of their own (the trends' worker): a read-only connection
// of its own, which sees what the store has committed. A read that runs past its deadline is
// stopped: one costly request never holds the database for long.
class HistoryReader {
 public:
  // Opens the database read-only; raises std::runtime_error naming the file on failure.
  explicit HistoryReader(const std::string& file);
  ~HistoryReader();
  HistoryReader(const HistoryReader&) = delete;
  HistoryReader& operator=(const HistoryReader&) = delete;

  // As HistoryStore::read; raises TooCostly when the deadline passes first.
  std::vector<Bucket> read(const std::string& machine, int zone, int64_t from, int64_t to, int columns,
                           std::chrono::steady_clock::time_point deadline);
  struct TooCostly : std::runtime_error {
    TooCostly() : std::runtime_error("the history read took longer than a read may") {}
  };

 private:
  sqlite3* m_db = nullptr;
  std::chrono::steady_clock::time_point m_deadline{};
};

}  // namespace tavrel::history
