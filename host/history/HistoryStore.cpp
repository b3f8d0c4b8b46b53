#include "host/history/HistoryStore.h"

#include <sqlite3.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>

namespace tavrel::history {

namespace {

// A prepared statement that finalizes itself; every value goes in through bind, never as text.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : m_db(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("history database: ") + sqlite3_errmsg(db));
  }
  ~Stmt() { sqlite3_finalize(m_stmt); }
  Stmt& bind(int i, int64_t v) { return check(sqlite3_bind_int64(m_stmt, i, v)); }
  Stmt& bind(int i, int v) { return check(sqlite3_bind_int64(m_stmt, i, v)); }
  Stmt& bind(int i, double v) { return check(sqlite3_bind_double(m_stmt, i, v)); }
  Stmt& bind(int i, const std::string& v) {
    return check(sqlite3_bind_text(m_stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
  }
  Stmt& bind(int i, const std::optional<int64_t>& v) {
    return v ? bind(i, *v) : check(sqlite3_bind_null(m_stmt, i));
  }
  bool step() {
    int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw std::runtime_error(std::string("history database: ") + sqlite3_errmsg(m_db));
  }
  void reset() {
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
  }
  int64_t i64(int c) const { return sqlite3_column_int64(m_stmt, c); }
  double dbl(int c) const { return sqlite3_column_double(m_stmt, c); }
  bool null(int c) const { return sqlite3_column_type(m_stmt, c) == SQLITE_NULL; }
  std::string text(int c) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, c));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(m_stmt, c))) : std::string();
  }

 private:
  Stmt& check(int rc) {
    if (rc != SQLITE_OK) throw std::runtime_error(std::string("history database: ") + sqlite3_errmsg(m_db));
    return *this;
  }
  sqlite3* m_db;
  sqlite3_stmt* m_stmt = nullptr;
};

AlarmRecord alarmFrom(const Stmt& q) {
  AlarmRecord a;
  a.id = q.i64(0);
  a.machine = q.text(1);
  a.zone = static_cast<int>(q.i64(2));
  a.source = q.text(3);
  a.number = static_cast<int>(q.i64(4));
  a.text = q.text(5);
  a.state = q.text(6);
  a.raised = q.i64(7);
  if (!q.null(8)) a.returned = q.i64(8);
  if (!q.null(9)) a.acknowledged = q.i64(9);
  a.acknowledgedBy = q.text(10);
  a.changed = q.i64(11);
  return a;
}

constexpr const char* kAlarmColumns =
    "id, machine, zone, source, number, text, state, raised, returned, acknowledged, acknowledged_by, changed";

std::vector<Bucket> readBuckets(sqlite3* db, const std::string& machine, int zone, int64_t from, int64_t to,
                                int columns) {
  std::vector<Bucket> out;
  if (to < from || columns < 1) return out;
  {
    Stmt before(db, "SELECT t, actual, set_point, lower, upper, output FROM samples "
                      "WHERE machine = ? AND zone = ? AND t < ? ORDER BY t DESC LIMIT 1");
    before.bind(1, machine).bind(2, zone).bind(3, from);
    if (before.step()) {
      Bucket b;
      b.first = b.last = before.i64(0);
      b.actualMin = b.actualMax = before.dbl(1);
      b.setPoint = before.dbl(2);
      b.lower = before.dbl(3);
      b.upper = before.dbl(4);
      b.outputMin = b.outputMax = before.dbl(5);
      out.push_back(b);
    }
  }
  // One group per pixel column. Where the set-point moved within a column, the column shows
  // the highest set-point and the widest band.
  int64_t span = to - from + 1;
  // Columns of a minute or more come from the minute table; its first and last minute may
  // stick out of the range by less than a minute.
  bool byMinute = span / columns >= 60'000;
  Stmt q(db, byMinute
                   ? "SELECT (max(first, ?1) - ?1) * ?2 / ?3 AS col, min(max(first, ?1)), max(min(last, ?6)), "
                     "min(actual_min), max(actual_max), min(output_min), max(output_max), max(set_point), min(lower), "
                     "max(upper) FROM minutes WHERE machine = ?4 AND zone = ?5 AND minute BETWEEN ?1 / 60000 AND "
                     "?6 / 60000 AND last >= ?1 AND first <= ?6 GROUP BY col ORDER BY col"
                   : "SELECT (t - ?1) * ?2 / ?3 AS col, min(t), max(t), min(actual), max(actual), min(output), "
                     "max(output), max(set_point), min(lower), max(upper) FROM samples "
                     "WHERE machine = ?4 AND zone = ?5 AND t BETWEEN ?1 AND ?6 GROUP BY col ORDER BY col");
  q.bind(1, from).bind(2, static_cast<int64_t>(columns)).bind(3, span).bind(4, machine).bind(5, zone).bind(6, to);
  while (q.step()) {
    Bucket b;
    b.first = q.i64(1);
    b.last = q.i64(2);
    b.actualMin = q.dbl(3);
    b.actualMax = q.dbl(4);
    b.outputMin = q.dbl(5);
    b.outputMax = q.dbl(6);
    b.setPoint = q.dbl(7);
    b.lower = q.dbl(8);
    b.upper = q.dbl(9);
    out.push_back(b);
  }
  return out;
}

}  // namespace

HistoryStore::HistoryStore(const std::string& file, Deadband deadband) : m_file(file), m_deadband(deadband) {
  std::error_code ec;
  auto dir = std::filesystem::path(file).parent_path();
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);
  if (sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    std::string why = m_db ? sqlite3_errmsg(m_db) : "out of memory";
    sqlite3_close(m_db);
    throw std::runtime_error("cannot open the history database " + file + ": " + why);
  }
  sqlite3_busy_timeout(m_db, 2000);
  try {
    // WAL with NORMAL sync: a crash loses at most the last transaction, never the file.
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    // Samples are kept in zone and time order (no row ids): a trend's read is one run through
    // adjacent pages. Beside them a minute table with each minute's extremes, kept up to date
    // as samples come, serves the long ranges where a pixel column spans a minute or more.
    int version = 0;
    {
      Stmt v(m_db, "PRAGMA user_version");
      if (v.step()) version = static_cast<int>(v.i64(0));
    }
    if (version < 2) exec("DROP TABLE IF EXISTS samples");  // the first layout, of a few days only
    exec("CREATE TABLE IF NOT EXISTS samples (machine TEXT NOT NULL, zone INTEGER NOT NULL, t INTEGER NOT NULL, "
         "actual REAL, set_point REAL, lower REAL, upper REAL, output REAL, PRIMARY KEY (machine, zone, t)) "
         "WITHOUT ROWID");
    exec("CREATE TABLE IF NOT EXISTS minutes (machine TEXT NOT NULL, zone INTEGER NOT NULL, minute INTEGER NOT NULL, "
         "first INTEGER, last INTEGER, actual_min REAL, actual_max REAL, output_min REAL, output_max REAL, "
         "set_point REAL, lower REAL, upper REAL, PRIMARY KEY (machine, zone, minute)) WITHOUT ROWID");
    exec("CREATE INDEX IF NOT EXISTS samples_time ON samples (t)");
    exec("PRAGMA user_version = 2");
    exec("CREATE TABLE IF NOT EXISTS alarms (id INTEGER PRIMARY KEY, machine TEXT NOT NULL, zone INTEGER NOT NULL, "
         "source TEXT NOT NULL, number INTEGER NOT NULL, text TEXT NOT NULL, state TEXT NOT NULL, "
         "raised INTEGER NOT NULL, returned INTEGER, acknowledged INTEGER, acknowledged_by TEXT NOT NULL, "
         "changed INTEGER NOT NULL)");
    exec("CREATE INDEX IF NOT EXISTS alarms_raised ON alarms (raised)");
  } catch (...) {
    sqlite3_close(m_db);
    throw;
  }
}

HistoryStore::~HistoryStore() {
  try {
    commit();
  } catch (...) {
  }
  sqlite3_close(m_db);
}

void HistoryStore::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(m_db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string why = err ? err : "unknown error";
    sqlite3_free(err);
    throw std::runtime_error("history database " + m_file + ": " + why);
  }
}

bool HistoryStore::offer(const std::string& machine, int zone, int64_t t, const Sample& s) {
  auto key = std::make_pair(machine, zone);
  auto it = m_last.find(key);
  if (it != m_last.end()) {
    const Last& l = it->second;
    bool moved = std::fabs(s.actual - l.s.actual) > m_deadband.actual ||
                 std::fabs(s.output - l.s.output) > m_deadband.output || s.setPoint != l.s.setPoint ||
                 s.lower != l.s.lower || s.upper != l.s.upper;
    if (!moved && t - l.t < m_deadband.keepAliveMs) return false;
  }
  m_last[key] = Last{t, s};
  m_pending.emplace_back(machine, zone, t, s);
  return true;
}

void HistoryStore::commit() {
  if (m_pending.empty()) return;
  exec("BEGIN");
  try {
    Stmt ins(m_db, "INSERT OR REPLACE INTO samples (machine, zone, t, actual, set_point, lower, upper, output) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    Stmt minute(m_db,
                "INSERT INTO minutes (machine, zone, minute, first, last, actual_min, actual_max, output_min, "
                "output_max, set_point, lower, upper) VALUES (?1, ?2, ?3 / 60000, ?3, ?3, ?4, ?4, ?5, ?5, ?6, ?7, ?8) "
                "ON CONFLICT (machine, zone, minute) DO UPDATE SET first = min(first, excluded.first), "
                "last = max(last, excluded.last), actual_min = min(actual_min, excluded.actual_min), "
                "actual_max = max(actual_max, excluded.actual_max), output_min = min(output_min, excluded.output_min), "
                "output_max = max(output_max, excluded.output_max), set_point = max(set_point, excluded.set_point), "
                "lower = min(lower, excluded.lower), upper = max(upper, excluded.upper)");
    for (const auto& [machine, zone, t, s] : m_pending) {
      ins.bind(1, machine).bind(2, zone).bind(3, t).bind(4, s.actual).bind(5, s.setPoint).bind(6, s.lower);
      ins.bind(7, s.upper).bind(8, s.output);
      ins.step();
      ins.reset();
      minute.bind(1, machine).bind(2, zone).bind(3, t).bind(4, s.actual).bind(5, s.output).bind(6, s.setPoint);
      minute.bind(7, s.lower).bind(8, s.upper);
      minute.step();
      minute.reset();
    }
    exec("COMMIT");
  } catch (...) {
    sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    m_pending.clear();
    throw;
  }
  m_pending.clear();
}

std::vector<Bucket> HistoryStore::read(const std::string& machine, int zone, int64_t from, int64_t to,
                                       int columns) {
  commit();
  return readBuckets(m_db, machine, zone, from, to, columns);
}

HistoryReader::HistoryReader(const std::string& file) {
  if (sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    std::string why = m_db ? sqlite3_errmsg(m_db) : "out of memory";
    sqlite3_close(m_db);
    throw std::runtime_error("cannot open the history database " + file + ": " + why);
  }
  sqlite3_busy_timeout(m_db, 2000);
  // Asked every thousand steps of the engine: a read past its deadline is interrupted.
  sqlite3_progress_handler(
      m_db, 1000,
      [](void* self) { return std::chrono::steady_clock::now() > static_cast<HistoryReader*>(self)->m_deadline ? 1 : 0; },
      this);
}

HistoryReader::~HistoryReader() { sqlite3_close(m_db); }

std::vector<Bucket> HistoryReader::read(const std::string& machine, int zone, int64_t from, int64_t to, int columns,
                                        std::chrono::steady_clock::time_point deadline) {
  m_deadline = deadline;
  try {
    return readBuckets(m_db, machine, zone, from, to, columns);
  } catch (const std::runtime_error&) {
    if (sqlite3_errcode(m_db) == SQLITE_INTERRUPT) throw TooCostly();
    throw;
  }
}

int64_t HistoryStore::insertAlarm(AlarmRecord& a) {
  Stmt q(m_db,
         "INSERT INTO alarms (machine, zone, source, number, text, state, raised, returned, acknowledged, "
         "acknowledged_by, changed) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  q.bind(1, a.machine).bind(2, a.zone).bind(3, a.source).bind(4, a.number).bind(5, a.text).bind(6, a.state);
  q.bind(7, a.raised).bind(8, a.returned).bind(9, a.acknowledged).bind(10, a.acknowledgedBy).bind(11, a.changed);
  q.step();
  a.id = sqlite3_last_insert_rowid(m_db);
  return a.id;
}

void HistoryStore::updateAlarm(const AlarmRecord& a) {
  Stmt q(m_db,
         "UPDATE alarms SET state = ?, returned = ?, acknowledged = ?, acknowledged_by = ?, changed = ?, "
         "raised = ?, text = ? WHERE id = ?");
  q.bind(1, a.state).bind(2, a.returned).bind(3, a.acknowledged).bind(4, a.acknowledgedBy).bind(5, a.changed);
  q.bind(6, a.raised).bind(7, a.text).bind(8, a.id);
  q.step();
}

std::vector<AlarmRecord> HistoryStore::alarms(size_t limit) {
  std::vector<AlarmRecord> out;
  Stmt q(m_db, (std::string("SELECT ") + kAlarmColumns + " FROM alarms ORDER BY raised DESC, id DESC LIMIT ?").c_str());
  q.bind(1, static_cast<int64_t>(limit));
  while (q.step()) out.push_back(alarmFrom(q));
  return out;
}

std::vector<AlarmRecord> HistoryStore::openAlarms() {
  std::vector<AlarmRecord> out;
  Stmt q(m_db, (std::string("SELECT ") + kAlarmColumns + " FROM alarms WHERE state <> 'normal' ORDER BY id").c_str());
  while (q.step()) out.push_back(alarmFrom(q));
  return out;
}

int64_t HistoryStore::prune(int64_t now, int64_t keepMs) {
  commit();
  int64_t cutoff = now - keepMs;
  Stmt s(m_db, "DELETE FROM samples WHERE t < ?");
  s.bind(1, cutoff);
  s.step();
  int64_t removed = sqlite3_changes64(m_db);
  Stmt m(m_db, "DELETE FROM minutes WHERE last < ?");
  m.bind(1, cutoff);
  m.step();
  Stmt a(m_db, "DELETE FROM alarms WHERE state = 'normal' AND changed < ?");
  a.bind(1, cutoff);
  a.step();
  removed += sqlite3_changes64(m_db);
  return removed;
}

int64_t HistoryStore::sampleCount() {
  commit();
  Stmt q(m_db, "SELECT count(*) FROM samples");
  q.step();
  return q.i64(0);
}

}  // namespace tavrel::history
