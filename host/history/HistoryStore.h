// The installation's history database (Host/history.db, SQLite): zone samples for the trends
// and the alarm list, kept for a retention period and read back downsampled for drawing.
//
// Samples come in once a second per zone; a zone's sample is stored only when it moved by more
// than the deadband since the last stored one (or a minute passed), so that a steady machine
// costs little. Reads give at most one minimum/maximum pair per pixel column. Times are
// milliseconds since the Unix epoch, given by the caller, so that tests choose the clock.
//
// Panel PCs run on flash, so the store writes in batches: the samples of every zone are
// committed together once a batch is due, one packed row per zone at the end of the table (a
// few pages), and folded into the minute table of each zone's extremes every half hour (each
// zone's page once). A crash costs at most the batch not yet committed; the fold catches up at
// the next start.
//
// The store fails soft and loud: a damaged file (not a database, malformed, a folder in its
// place) is moved aside as "<file>.damaged-<time>" and a new one begins; a file deleted or
// replaced while the host runs is noticed and made anew; a full disk or a file that cannot be
// written turns the history off and is tried again every few seconds. fault() says what is
// wrong now, takeNotices() what happened, for the host's alarm and error list.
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

// A failure of the database, with SQLite's extended result code (0 when it was not SQLite's).
class HistoryError : public std::runtime_error {
 public:
  HistoryError(const std::string& what, int code) : std::runtime_error(what), m_code(code) {}
  int code() const { return m_code; }

 private:
  int m_code;
};

struct Deadband {
  double actual = 0.5;   // K
  double output = 1.0;   // %
  int64_t keepAliveMs = 60'000;  // a sample at least this often, even when nothing moved
};

struct Batching {
  int64_t commitMs = 10'000;    // the samples of all zones are committed this often
  int64_t foldMs = 1'800'000;   // the minute table takes the new samples this often
  int64_t retryMs = 10'000;     // a store that is off is tried again this often
};

class HistoryStore {
 public:
  // Opens (and creates) the database. Never raises: a file that cannot be used leaves the
  // store off with fault() saying why, or is moved aside and started anew (takeNotices()).
  explicit HistoryStore(const std::string& file, Deadband deadband = {}, Batching batching = {});
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Offers one sample of a zone; answers whether it will be stored (deadband passed). Stored
  // samples are buffered until the batch is committed.
  bool offer(const std::string& machine, int zone, int64_t t, const Sample& s);
  // Once a second: checks that the file is still the one opened, opens a store that is off
  // again when its retry is due, commits the batch and folds the log when they are due.
  void maintain(int64_t now);
  // Commits the buffered samples now (and folds the log), whatever the batch's clock says.
  // Raises HistoryError when the store cannot take them; they are dropped then.
  void commit();

  // At most `columns` buckets between from and to (inclusive), oldest first; the last stored
  // sample before `from` comes first as a bucket of its own, so that a line starts at the left
  // edge even when the zone was steady. The samples of the batch not yet committed are in it.
  std::vector<Bucket> read(const std::string& machine, int zone, int64_t from, int64_t to, int columns);
  // The zone's samples of the batch not yet committed, oldest first, for a HistoryReader.
  std::vector<std::pair<int64_t, Sample>> unwritten(const std::string& machine, int zone) const;

  // Alarms, raising HistoryError when the store cannot take them. insertAlarm gives a record
  // without an id the next one; saveAlarms writes whole records by id, all or none.
  int64_t insertAlarm(AlarmRecord& a);
  void updateAlarm(const AlarmRecord& a);
  void saveAlarms(const std::vector<AlarmRecord>& records);
  // The highest alarm id the file holds (0 for none).
  int64_t maxAlarmId();
  // Newest first (by raise time), at most `limit`.
  std::vector<AlarmRecord> alarms(size_t limit = 1000);
  // The alarms not yet back to normal, for the alarm model after a restart.
  std::vector<AlarmRecord> openAlarms();

  // Drops samples older than `keepMs` before `now`, and alarms back to normal whose last change
  // is that old. Answers the rows removed.
  int64_t prune(int64_t now, int64_t keepMs);

  int64_t sampleCount();
  const std::string& file() const { return m_file; }
  // True while the database takes writes.
  bool available() const { return m_db && !m_fault; }
  // What keeps the history from being written now, empty when nothing does.
  const std::optional<std::string>& fault() const { return m_fault; }
  // What happened to the file since the last call (moved aside, made anew, off, back on),
  // one sentence each, for the error list.
  std::vector<std::string> takeNotices();
  // Counts the times the store began anew (a new file): the alarm model writes its open
  // alarms into the new one.
  int generation() const { return m_generation; }

 private:
  enum class Trouble { None, Damaged, Gone, Full, Unwritable, Busy };
  void open();
  void close();
  void setUp();
  void exec(const char* sql);
  // Runs a database step; a failure is classified, noted and dealt with (a damaged file moved
  // aside, a deleted one made anew, a full disk turns the store off), then raised again.
  template <class Fn>
  auto guarded(const char* what, Fn&& fn) -> decltype(fn());
  void trouble(const char* what, const HistoryError& e);
  void off(const std::string& why);
  void beginAfresh();
  void moveAside(const std::string& why);
  void foldMinutes();
  void migrate();
  bool sameFile() const;
  void writeBatch();

  std::string m_file;
  Deadband m_deadband;
  Batching m_batching;
  sqlite3* m_db = nullptr;
  std::optional<std::string> m_fault;
  std::vector<std::string> m_notices;
  int m_generation = 0;
  int64_t m_lastCommit = 0, m_lastFold = 0, m_lastTry = 0;
  bool m_clockSet = false;
  unsigned long long m_dev = 0, m_ino = 0;  // the file opened
  struct Last {
    int64_t t;
    Sample s;
  };
  std::map<std::pair<std::string, int>, Last> m_last;
  int64_t m_folded = 0;  // the minute table holds the rows whose first sample is up to here
  std::vector<std::tuple<std::string, int, int64_t, Sample>> m_pending;
};

// of its own, which sees what the store has committed; the store's samples not yet committed
// come with the read (HistoryStore::unwritten, taken on the store's thread). A read that runs
// past its deadline is stopped: one costly request never holds the database for long.
class HistoryReader {
 public:
  // Opens the database read-only; raises std::runtime_error naming the file on failure.
  explicit HistoryReader(const std::string& file);
  ~HistoryReader();
  HistoryReader(const HistoryReader&) = delete;
  HistoryReader& operator=(const HistoryReader&) = delete;

  // As HistoryStore::read, with `unwritten` for the batch not yet committed; raises TooCostly
  // when the deadline passes first, HistoryError when the file cannot be read.
  std::vector<Bucket> read(const std::string& machine, int zone, int64_t from, int64_t to, int columns,
                           std::chrono::steady_clock::time_point deadline,
                           const std::vector<std::pair<int64_t, Sample>>& unwritten = {});
  struct TooCostly : std::runtime_error {
    TooCostly() : std::runtime_error("the history read took longer than a read may") {}
  };

 private:
  sqlite3* m_db = nullptr;
  std::chrono::steady_clock::time_point m_deadline{};
};

}  // namespace tavrel::history
