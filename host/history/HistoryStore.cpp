#include "host/history/HistoryStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace tavrel::history {

namespace {

// A prepared statement that finalizes itself; every value goes in through bind, never as text.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : m_db(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK) fail();
  }
  ~Stmt() { sqlite3_finalize(m_stmt); }
  Stmt& bind(int i, int64_t v) { return check(sqlite3_bind_int64(m_stmt, i, v)); }
  Stmt& bind(int i, int v) { return check(sqlite3_bind_int64(m_stmt, i, v)); }
  Stmt& bind(int i, double v) { return check(sqlite3_bind_double(m_stmt, i, v)); }
  Stmt& bind(int i, const std::string& v) {
    return check(sqlite3_bind_text(m_stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
  }
  Stmt& blob(int i, const std::string& v) {
    return check(sqlite3_bind_blob(m_stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
  }
  std::string blobOf(int c) const {
    auto* p = static_cast<const char*>(sqlite3_column_blob(m_stmt, c));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(m_stmt, c))) : std::string();
  }
  Stmt& bind(int i, const std::optional<int64_t>& v) {
    return v ? bind(i, *v) : check(sqlite3_bind_null(m_stmt, i));
  }
  bool step() {
    int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail();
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
    if (rc != SQLITE_OK) fail();
    return *this;
  }
  [[noreturn]] void fail() {
    throw HistoryError(sqlite3_errmsg(m_db), sqlite3_extended_errcode(m_db));
  }
  sqlite3* m_db;
  sqlite3_stmt* m_stmt = nullptr;
};

// A packed sample: milliseconds after its row's first sample (16 bits), actual and output
// (64-bit floats), in the byte order of the machine that wrote them (the file stays on it).
constexpr size_t kPacked = 2 + 8 + 8;
std::string packSample(int64_t dt, double actual, double output) {
  std::string out(kPacked, '\0');
  auto d = static_cast<uint16_t>(dt);
  std::memcpy(out.data(), &d, 2);
  std::memcpy(out.data() + 2, &actual, 8);
  std::memcpy(out.data() + 10, &output, 8);
  return out;
}
void unpackSample(const char* p, int64_t& dt, double& actual, double& output) {
  uint16_t d = 0;
  std::memcpy(&d, p, 2);
  dt = d;
  std::memcpy(&actual, p + 2, 8);
  std::memcpy(&output, p + 10, 8);
}
// A row spans at most this much, so that the 16-bit offsets hold.
constexpr int64_t kMaxRowSpanMs = 60'000;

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

}  // namespace

HistoryStore::HistoryStore(const std::string& file, Deadband deadband, Batching batching)
    : m_file(file), m_deadband(deadband), m_batching(batching) {
  open();
}

HistoryStore::~HistoryStore() {
  try {
    commit();
  } catch (...) {
  }
  close();
}

namespace {

bool damaging(int code) {
  int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

std::string fileTime() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace

void HistoryStore::close() {
  // A connection that goes while its write failed (a full disk) gives its transaction up.
  if (m_db && !sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
  if (m_db) sqlite3_close(m_db);
  m_db = nullptr;
}

// Opens the file and sets up its tables. A file that is damaged goes aside once and a new one
// is made; anything else (a full disk, no right to write) leaves the store off with the reason.
void HistoryStore::open() {
  close();
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::error_code ec;
    auto dir = std::filesystem::path(m_file).parent_path();
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
    std::string damage;
    if (std::filesystem::is_directory(m_file, ec)) damage = "a folder stands in its place";
    if (damage.empty()) {
      int rc = sqlite3_open_v2(m_file.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                               nullptr);
      if (rc != SQLITE_OK) {
        std::string why = m_db ? sqlite3_errmsg(m_db) : "out of memory";
        close();
        off("cannot be opened: " + why);
        return;
      }
      sqlite3_extended_result_codes(m_db, 1);
      sqlite3_busy_timeout(m_db, 200);  // the UI thread waits no longer for another program
      try {
        setUp();
        struct stat st {};
        if (::stat(m_file.c_str(), &st) == 0) m_dev = st.st_dev, m_ino = st.st_ino;
      } catch (const HistoryError& e) {
        close();
        if (!damaging(e.code())) {
          off(std::string("cannot be written: ") + e.what());
          return;
        }
        damage = e.what();
      }
      if (damage.empty()) {
        // A file that can be read but not written (no right to, a full disk) stays open for
        // the trends and the alarm list; the store is off until a write goes through.
        try {
          exec("PRAGMA user_version = 3");
        } catch (const HistoryError& e) {
          off(std::string("cannot be written: ") + e.what());
          return;
        }
        if (m_fault) m_notices.push_back("the history database '" + m_file + "' is written again");
        m_fault.reset();
        try {
          foldMinutes();
        } catch (const HistoryError&) {
        }
        return;
      }
    }
    if (attempt > 0) {
      off("is damaged again: " + damage);
      return;
    }
    moveAside(damage);
  }
}

void HistoryStore::setUp() {
  // WAL with NORMAL sync: a crash of the host loses at most the batch not yet committed,
  // never the file. Checkpoints come after each fold of the minute table, sized to it; the
  // automatic one only catches a WAL that grows for another reason.
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=NORMAL");
  exec("PRAGMA wal_autocheckpoint=8000");
  // A batch's samples of one zone are one row, its samples packed (time, actual, output),
  // kept in the order of their first sample: each commit appends at the end of the table,
  // a page or two, instead of touching every zone's pages. A minute table with each minute's
  // extremes per zone, folded from the rows now and then, serves the long ranges where a
  // pixel column spans a minute or more.
  int version = 0;
  {
    Stmt v(m_db, "PRAGMA user_version");
    if (v.step()) version = static_cast<int>(v.i64(0));
  }
  if (version < 2) exec("DROP TABLE IF EXISTS samples");  // the first layout, of a few days only
  exec("CREATE TABLE IF NOT EXISTS zone_samples (t INTEGER NOT NULL, machine TEXT NOT NULL, zone INTEGER NOT NULL, "
       "last INTEGER NOT NULL, set_point REAL, lower REAL, upper REAL, data BLOB NOT NULL, "
       "PRIMARY KEY (t, machine, zone)) WITHOUT ROWID");
  exec("CREATE TABLE IF NOT EXISTS minutes (machine TEXT NOT NULL, zone INTEGER NOT NULL, minute INTEGER NOT NULL, "
       "first INTEGER, last INTEGER, actual_min REAL, actual_max REAL, output_min REAL, output_max REAL, "
       "set_point REAL, lower REAL, upper REAL, PRIMARY KEY (machine, zone, minute)) WITHOUT ROWID");
  // How far the minute table is folded: the first-sample time of the newest row in it.
  exec("CREATE TABLE IF NOT EXISTS folded (id INTEGER PRIMARY KEY CHECK (id = 1), until INTEGER NOT NULL)");
  exec("CREATE TABLE IF NOT EXISTS alarms (id INTEGER PRIMARY KEY, machine TEXT NOT NULL, zone INTEGER NOT NULL, "
       "source TEXT NOT NULL, number INTEGER NOT NULL, text TEXT NOT NULL, state TEXT NOT NULL, "
       "raised INTEGER NOT NULL, returned INTEGER, acknowledged INTEGER, acknowledged_by TEXT NOT NULL, "
       "changed INTEGER NOT NULL)");
  exec("CREATE INDEX IF NOT EXISTS alarms_raised ON alarms (raised)");
  if (version == 2) migrate();
  {
    Stmt f(m_db, "SELECT until FROM folded WHERE id = 1");
    m_folded = f.step() ? f.i64(0) : INT64_MIN;
  }
  // A look at every table's last page: a file cut short or with torn pages says so here, at
  // start, rather than at the first trend.
  for (const char* probe : {"SELECT t, machine, zone, length(data) FROM zone_samples ORDER BY t DESC LIMIT 1",
                            "SELECT count(*) FROM alarms",
                            "SELECT machine, zone, minute FROM minutes ORDER BY machine DESC, zone DESC, minute DESC LIMIT 1"}) {
    Stmt q(m_db, probe);
    while (q.step()) {
    }
  }
}

// The layout before (one row per sample, in zone order) into the packed rows, once.
void HistoryStore::migrate() {
  exec("BEGIN");
  try {
    bool has = false;
    {
      Stmt q(m_db, "SELECT count(*) FROM sqlite_schema WHERE name = 'samples'");
      has = q.step() && q.i64(0) > 0;
    }
    if (has) {
      Stmt q(m_db, "SELECT machine, zone, t, actual, set_point, lower, upper, output FROM samples");
      Stmt ins(m_db, "INSERT OR REPLACE INTO zone_samples (t, machine, zone, last, set_point, lower, upper, data) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
      int64_t until = INT64_MIN;
      while (q.step()) {
        std::string blob = packSample(0, q.dbl(3), q.dbl(7));
        ins.bind(1, q.i64(2)).bind(2, q.text(0)).bind(3, q.i64(1)).bind(4, q.i64(2)).bind(5, q.dbl(4));
        ins.bind(6, q.dbl(5)).bind(7, q.dbl(6)).blob(8, blob);
        ins.step();
        ins.reset();
        until = std::max(until, q.i64(2));
      }
      // The minute table already holds these samples.
      Stmt f(m_db, "INSERT OR REPLACE INTO folded (id, until) VALUES (1, ?)");
      f.bind(1, until);
      f.step();
      exec("DROP TABLE samples");
    }
    exec("PRAGMA user_version = 3");
    exec("COMMIT");
  } catch (...) {
    sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void HistoryStore::moveAside(const std::string& why) {
  close();
  std::string aside = m_file + ".damaged-" + fileTime();
  std::error_code ec;
  std::filesystem::rename(m_file, aside, ec);
  for (const char* suffix : {"-wal", "-shm"}) {
    std::error_code ignored;
    if (std::filesystem::exists(m_file + suffix, ignored)) std::filesystem::rename(m_file + suffix, aside + suffix, ignored);
  }
  if (ec) {
    m_notices.push_back("the history database '" + m_file + "' is damaged (" + why + ") and cannot be moved aside: " +
                        ec.message());
  } else {
    m_notices.push_back("the history database '" + m_file + "' was damaged (" + why + "): moved aside as '" + aside +
                        "', a new one begun");
  }
  m_last.clear();
  m_pending.clear();
  ++m_generation;
}

bool HistoryStore::sameFile() const {
  struct stat st {};
  return ::stat(m_file.c_str(), &st) == 0 && st.st_dev == m_dev && st.st_ino == m_ino;
}

template <class Fn>
auto HistoryStore::guarded(const char* what, Fn&& fn) -> decltype(fn()) {
  if (!m_db) throw HistoryError(m_fault.value_or("the history database is off"), 0);
  try {
    return fn();
  } catch (const HistoryError& e) {
    trouble(what, e);
    throw;
  }
}

void HistoryStore::trouble(const char* what, const HistoryError& e) {
  int primary = e.code() & 0xff;
  std::string why = std::string(what) + ": " + e.what();
  if (damaging(e.code())) {
    moveAside(e.what());
    open();
    return;
  }
  if (e.code() == SQLITE_READONLY_DBMOVED || !sameFile()) {
    beginAfresh();
    return;
  }
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return;  // another program; the next batch tries again
  off(std::string("cannot be written: ") + why);
}

// The file went away under the host: a new one, with nothing carried over from the old.
void HistoryStore::beginAfresh() {
  m_notices.push_back("the history database '" + m_file + "' was deleted or replaced while the host ran: a new one begun");
  close();
  m_last.clear();
  m_pending.clear();
  ++m_generation;
  open();
}

// The history goes off until a retry finds the file writable again; said once.
void HistoryStore::off(const std::string& why) {
  std::string text = "the history database '" + m_file + "' " + why;
  if (!m_fault) m_notices.push_back(text + "; the history is off until it can be written again");
  m_fault = text;
  m_pending.clear();
}

void HistoryStore::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(m_db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string why = err ? err : sqlite3_errmsg(m_db);
    sqlite3_free(err);
    throw HistoryError(why, sqlite3_extended_errcode(m_db));
  }
}

std::vector<std::string> HistoryStore::takeNotices() {
  std::vector<std::string> out;
  out.swap(m_notices);
  return out;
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
  if (!m_db || m_fault) return true;  // history off: the reading goes on, the sample is not kept
  m_pending.emplace_back(machine, zone, t, s);
  return true;
}

void HistoryStore::maintain(int64_t now) {
  if (!m_clockSet) {
    m_clockSet = true;
    m_lastCommit = m_lastFold = m_lastTry = now;
  }
  // A clock set back (a panel PC's time corrected after boot) must not hold the batch for
  // the time it went back: it counts from now.
  if (now < m_lastCommit) m_lastCommit = now - m_batching.commitMs;
  if (now < m_lastFold) m_lastFold = now;
  if (now < m_lastTry) m_lastTry = now - m_batching.retryMs;
  if (m_db && !sameFile()) beginAfresh();
  if ((!m_db || m_fault) && now - m_lastTry >= m_batching.retryMs) {
    // A file that could not be written may be writable again (space freed, rights given): a
    // fresh connection tells, as a read-only one never learns.
    m_lastTry = now;
    open();
  }
  if (!m_db || m_fault) return;
  try {
    if (now - m_lastCommit >= m_batching.commitMs) {
      m_lastCommit = now;
      writeBatch();
    }
    if (now - m_lastFold >= m_batching.foldMs) {
      m_lastFold = now;
      foldMinutes();
    }
  } catch (const HistoryError&) {
  }
}

void HistoryStore::commit() {
  if (!m_db) {
    m_pending.clear();
    return;
  }
  writeBatch();
  foldMinutes();
}

// The buffered samples into the table, one row per zone and stretch of equal set-point and
// band, all in one transaction at the table's end.
void HistoryStore::writeBatch() {
  if (m_pending.empty()) return;
  auto batch = std::move(m_pending);
  m_pending.clear();
  std::stable_sort(batch.begin(), batch.end(), [](const auto& x, const auto& y) {
    return std::tie(std::get<0>(x), std::get<1>(x)) < std::tie(std::get<0>(y), std::get<1>(y));
  });
  guarded("writing samples", [&] {
    exec("BEGIN");
    try {
      Stmt ins(m_db, "INSERT OR REPLACE INTO zone_samples (t, machine, zone, last, set_point, lower, upper, data) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
      for (size_t i = 0; i < batch.size();) {
        const auto& [machine, zone, t0, s0] = batch[i];
        std::string data;
        int64_t last = t0;
        size_t j = i;
        for (; j < batch.size(); ++j) {
          const auto& [m, z, t, s] = batch[j];
          if (m != machine || z != zone || s.setPoint != s0.setPoint || s.lower != s0.lower || s.upper != s0.upper ||
              t - t0 > kMaxRowSpanMs)
            break;
          data += packSample(t - t0, s.actual, s.output);
          last = t;
        }
        ins.bind(1, t0).bind(2, machine).bind(3, zone).bind(4, last).bind(5, s0.setPoint).bind(6, s0.lower);
        ins.bind(7, s0.upper).blob(8, data);
        ins.step();
        ins.reset();
        i = j;
      }
      exec("COMMIT");
    } catch (...) {
      sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  });
}

// The rows not yet in the minute table into it, each zone's pages once, then a checkpoint of
// that size.
void HistoryStore::foldMinutes() {
  if (!m_pending.empty()) writeBatch();
  guarded("folding the minutes", [&] {
    struct Minute {
      int64_t first = INT64_MAX, last = INT64_MIN;
      double amin = 1e308, amax = -1e308, omin = 1e308, omax = -1e308, sp = -1e308, lo = 1e308, hi = -1e308;
    };
    std::map<std::tuple<std::string, int, int64_t>, Minute> minutes;
    int64_t until = m_folded;
    {
      Stmt q(m_db, "SELECT t, machine, zone, set_point, lower, upper, data FROM zone_samples WHERE t > ? ORDER BY t");
      q.bind(1, m_folded);
      while (q.step()) {
        int64_t t0 = q.i64(0);
        until = std::max(until, t0);
        std::string machine = q.text(1);
        int zone = static_cast<int>(q.i64(2));
        double sp = q.dbl(3), lo = q.dbl(4), hi = q.dbl(5);
        std::string data = q.blobOf(6);
        for (size_t i = 0; i + kPacked <= data.size(); i += kPacked) {
          int64_t dt = 0;
          double actual = 0, output = 0;
          unpackSample(data.data() + i, dt, actual, output);
          int64_t t = t0 + dt;
          Minute& m = minutes[{machine, zone, t / 60'000}];
          m.first = std::min(m.first, t), m.last = std::max(m.last, t);
          m.amin = std::min(m.amin, actual), m.amax = std::max(m.amax, actual);
          m.omin = std::min(m.omin, output), m.omax = std::max(m.omax, output);
          m.sp = std::max(m.sp, sp), m.lo = std::min(m.lo, lo), m.hi = std::max(m.hi, hi);
        }
      }
    }
    if (minutes.empty()) return;
    exec("BEGIN");
    try {
      Stmt up(m_db,
              "INSERT INTO minutes (machine, zone, minute, first, last, actual_min, actual_max, output_min, "
              "output_max, set_point, lower, upper) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
              "ON CONFLICT (machine, zone, minute) DO UPDATE SET first = min(first, excluded.first), "
              "last = max(last, excluded.last), actual_min = min(actual_min, excluded.actual_min), "
              "actual_max = max(actual_max, excluded.actual_max), output_min = min(output_min, excluded.output_min), "
              "output_max = max(output_max, excluded.output_max), set_point = max(set_point, excluded.set_point), "
              "lower = min(lower, excluded.lower), upper = max(upper, excluded.upper)");
      for (const auto& [key, m] : minutes) {
        up.bind(1, std::get<0>(key)).bind(2, std::get<1>(key)).bind(3, std::get<2>(key)).bind(4, m.first);
        up.bind(5, m.last).bind(6, m.amin).bind(7, m.amax).bind(8, m.omin).bind(9, m.omax).bind(10, m.sp);
        up.bind(11, m.lo).bind(12, m.hi);
        up.step();
        up.reset();
      }
      Stmt f(m_db, "INSERT OR REPLACE INTO folded (id, until) VALUES (1, ?)");
      f.bind(1, until);
      f.step();
      exec("COMMIT");
    } catch (...) {
      sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
    m_folded = until;
    sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  });
}


namespace {

// Every sample of a zone between from and to, oldest first, from the file's rows whose first
// sample is at or after `since`, then those not yet written (`unwritten(fn)` calls fn(t, s)
// for each of the zone's). db may be null: the samples not yet written only.
template <class Unwritten, class Fn>
void eachSample(sqlite3* db, const std::string& machine, int zone, int64_t from, int64_t to, int64_t since,
                Unwritten&& unwritten, Fn&& fn) {
  if (db) {
    Stmt q(db, "SELECT t, set_point, lower, upper, data FROM zone_samples "
               "WHERE t BETWEEN max(?1, ?6) AND ?2 AND last >= ?3 AND machine = ?4 AND zone = ?5 ORDER BY t");
    q.bind(1, from - kMaxRowSpanMs).bind(2, to).bind(3, from).bind(4, machine).bind(5, zone).bind(6, since);
    while (q.step()) {
      int64_t t0 = q.i64(0);
      Sample s{0, q.dbl(1), q.dbl(2), q.dbl(3), 0};
      std::string data = q.blobOf(4);
      for (size_t i = 0; i + kPacked <= data.size(); i += kPacked) {
        int64_t dt = 0;
        unpackSample(data.data() + i, dt, s.actual, s.output);
        if (t0 + dt >= from && t0 + dt <= to) fn(t0 + dt, s);
      }
    }
  }
  unwritten([&](int64_t t, const Sample& s) {
    if (t >= from && t <= to) fn(t, s);
  });
}

// A trend's read of one zone, for the store (on its own connection) and for the readers (on
// theirs): the packed rows, the minute table folded up to `folded`, and the samples not yet
// written. A sample both written and still in `unwritten` (a batch committed meanwhile) counts
// once: a column keeps extremes only.
template <class Unwritten>
std::vector<Bucket> readZone(sqlite3* db, const std::string& machine, int zone, int64_t from, int64_t to,
                             int columns, int64_t folded, Unwritten&& unwritten) {
  std::vector<Bucket> out;
  if (to < from || columns < 1) return out;
  int64_t span = to - from + 1;
  auto column = [&](int64_t t) { return (std::max(t, from) - from) * columns / span; };
  auto single = [](int64_t t, const Sample& s) {
    Bucket b;
    b.first = b.last = t;
    b.actualMin = b.actualMax = s.actual;
    b.setPoint = s.setPoint;
    b.lower = s.lower;
    b.upper = s.upper;
    b.outputMin = b.outputMax = s.output;
    return b;
  };
  auto widen = [](Bucket& b, const Bucket& o) {
    b.first = std::min(b.first, o.first);
    b.last = std::max(b.last, o.last);
    b.actualMin = std::min(b.actualMin, o.actualMin);
    b.actualMax = std::max(b.actualMax, o.actualMax);
    b.outputMin = std::min(b.outputMin, o.outputMin);
    b.outputMax = std::max(b.outputMax, o.outputMax);
    b.setPoint = std::max(b.setPoint, o.setPoint);
    b.lower = std::min(b.lower, o.lower);
    b.upper = std::max(b.upper, o.upper);
  };
  std::optional<Bucket> before;
  std::map<int64_t, Bucket> cols;
  auto add = [&](int64_t t, const Sample& s) {
    Bucket b = single(t, s);
    auto [it, fresh] = cols.emplace(column(t), b);
    if (!fresh) widen(it->second, b);
  };
  // One group per pixel column. Where the set-point moved within a column, the column shows
  // the highest set-point and the widest band. Columns of a minute or more come from the
  // minute table (its first and last minute may stick out of the range by less than a
  // minute) and the samples not folded into it yet.
  bool byMinute = span / columns >= 60'000;
  if (db) {
    // The line starts at the left edge with the zone's last sample before the range: a zone
    // is sampled at least once a minute, so an hour back finds it; else the minute table.
    Stmt q(db, "SELECT t, set_point, lower, upper, data FROM zone_samples WHERE t < ?1 AND t >= ?1 - 3600000 "
               "AND machine = ?2 AND zone = ?3 ORDER BY t DESC LIMIT 1");
    q.bind(1, from).bind(2, machine).bind(3, zone);
    if (q.step()) {
      Sample s{0, q.dbl(1), q.dbl(2), q.dbl(3), 0};
      std::string data = q.blobOf(4);
      for (size_t i = 0; i + kPacked <= data.size(); i += kPacked) {
        int64_t dt = 0;
        unpackSample(data.data() + i, dt, s.actual, s.output);
        if (q.i64(0) + dt < from) before = single(q.i64(0) + dt, s);
      }
    }
  }
  unwritten([&](int64_t t, const Sample& s) {
    if (t < from && (!before || t > before->first)) before = single(t, s);
  });
  if (db && !before) {
    Stmt q(db, "SELECT last, actual_max, set_point, lower, upper, output_max FROM minutes "
               "WHERE machine = ? AND zone = ? AND minute < ? ORDER BY minute DESC LIMIT 1");
    q.bind(1, machine).bind(2, zone).bind(3, from / 60'000);
    if (q.step() && q.i64(0) < from) before = single(q.i64(0), Sample{q.dbl(1), q.dbl(2), q.dbl(3), q.dbl(4), q.dbl(5)});
  }
  if (!byMinute || !db) {
    eachSample(db, machine, zone, from, to, INT64_MIN, unwritten, add);
  } else {
    Stmt q(db,
           "SELECT (max(first, ?1) - ?1) * ?2 / ?3 AS col, min(max(first, ?1)), max(min(last, ?6)), "
           "min(actual_min), max(actual_max), min(output_min), max(output_max), max(set_point), min(lower), "
           "max(upper) FROM minutes WHERE machine = ?4 AND zone = ?5 AND minute BETWEEN ?1 / 60000 AND "
           "?6 / 60000 AND last >= ?1 AND first <= ?6 GROUP BY col ORDER BY col");
    q.bind(1, from).bind(2, static_cast<int64_t>(columns)).bind(3, span).bind(4, machine).bind(5, zone);
    q.bind(6, to);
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
      cols.emplace(q.i64(0), b);
    }
    eachSample(db, machine, zone, from, to, folded + 1, unwritten, add);
  }
  if (before) out.push_back(*before);
  for (auto& [c, b] : cols) out.push_back(b);
  return out;
}

}  // namespace

std::vector<Bucket> HistoryStore::read(const std::string& machine, int zone, int64_t from, int64_t to,
                                       int columns) {
  auto unwritten = [&](auto&& fn) {
    for (const auto& [m, z, t, s] : m_pending)
      if (z == zone && m == machine) fn(t, s);
  };
  try {
    return guarded("reading a trend", [&] { return readZone(m_db, machine, zone, from, to, columns, m_folded, unwritten); });
  } catch (const HistoryError&) {
    // What the file cannot give, the trend lacks; the batch not yet committed still shows.
    if (m_db) return {};
    return readZone(nullptr, machine, zone, from, to, columns, m_folded, unwritten);
  }
}

std::vector<std::pair<int64_t, Sample>> HistoryStore::unwritten(const std::string& machine, int zone) const {
  std::vector<std::pair<int64_t, Sample>> out;
  for (const auto& [m, z, t, s] : m_pending)
    if (z == zone && m == machine) out.emplace_back(t, s);
  return out;
}

HistoryReader::HistoryReader(const std::string& file) {
  if (sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    std::string why = m_db ? sqlite3_errmsg(m_db) : "out of memory";
    sqlite3_close(m_db);
    m_db = nullptr;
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
                                        std::chrono::steady_clock::time_point deadline,
                                        const std::vector<std::pair<int64_t, Sample>>& unwritten) {
  m_deadline = deadline;
  auto recent = [&](auto&& fn) {
    for (const auto& [t, s] : unwritten) fn(t, s);
  };
  // One snapshot of the file: the fold mark and the minute table it counts agree.
  auto exec = [&](const char* sql) {
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      throw HistoryError(sqlite3_errmsg(m_db), sqlite3_extended_errcode(m_db));
  };
  try {
    exec("BEGIN");
    int64_t folded = INT64_MIN;
    {
      Stmt f(m_db, "SELECT until FROM folded WHERE id = 1");
      if (f.step()) folded = f.i64(0);
    }
    auto out = readZone(m_db, machine, zone, from, to, columns, folded, recent);
    exec("COMMIT");
    return out;
  } catch (const HistoryError& e) {
    sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    if ((e.code() & 0xff) == SQLITE_INTERRUPT) throw TooCostly();
    throw;
  }
}

int64_t HistoryStore::insertAlarm(AlarmRecord& a) {
  return guarded("storing an alarm", [&] {
    Stmt q(m_db,
           "INSERT INTO alarms (id, machine, zone, source, number, text, state, raised, returned, acknowledged, "
           "acknowledged_by, changed) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (a.id > 0) q.bind(1, a.id);
    q.bind(2, a.machine).bind(3, a.zone).bind(4, a.source).bind(5, a.number).bind(6, a.text).bind(7, a.state);
    q.bind(8, a.raised).bind(9, a.returned).bind(10, a.acknowledged).bind(11, a.acknowledgedBy).bind(12, a.changed);
    q.step();
    a.id = sqlite3_last_insert_rowid(m_db);
    return a.id;
  });
}

void HistoryStore::updateAlarm(const AlarmRecord& a) { saveAlarms({a}); }

void HistoryStore::saveAlarms(const std::vector<AlarmRecord>& records) {
  if (records.empty()) return;
  guarded("storing alarms", [&] {
    exec("BEGIN");
    try {
      Stmt q(m_db,
             "INSERT OR REPLACE INTO alarms (id, machine, zone, source, number, text, state, raised, returned, "
             "acknowledged, acknowledged_by, changed) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      for (const AlarmRecord& a : records) {
        q.bind(1, a.id).bind(2, a.machine).bind(3, a.zone).bind(4, a.source).bind(5, a.number).bind(6, a.text);
        q.bind(7, a.state).bind(8, a.raised).bind(9, a.returned).bind(10, a.acknowledged);
        q.bind(11, a.acknowledgedBy).bind(12, a.changed);
        q.step();
        q.reset();
      }
      exec("COMMIT");
    } catch (...) {
      sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  });
}

int64_t HistoryStore::maxAlarmId() {
  return guarded("reading the alarms", [&] {
    Stmt q(m_db, "SELECT coalesce(max(id), 0) FROM alarms");
    q.step();
    return q.i64(0);
  });
}

std::vector<AlarmRecord> HistoryStore::alarms(size_t limit) {
  return guarded("reading the alarms", [&] {
    std::vector<AlarmRecord> out;
    Stmt q(m_db,
           (std::string("SELECT ") + kAlarmColumns + " FROM alarms ORDER BY raised DESC, id DESC LIMIT ?").c_str());
    q.bind(1, static_cast<int64_t>(limit));
    while (q.step()) out.push_back(alarmFrom(q));
    return out;
  });
}

std::vector<AlarmRecord> HistoryStore::openAlarms() {
  return guarded("reading the alarms", [&] {
    std::vector<AlarmRecord> out;
    Stmt q(m_db, (std::string("SELECT ") + kAlarmColumns + " FROM alarms WHERE state <> 'normal' ORDER BY id").c_str());
    while (q.step()) out.push_back(alarmFrom(q));
    return out;
  });
}

int64_t HistoryStore::prune(int64_t now, int64_t keepMs) {
  commit();
  return guarded("dropping old samples", [&] {
    int64_t cutoff = now - keepMs;
    int64_t removed = 0;
    // A row that straddles the cut keeps its samples from the cut on, as a row of their own.
    struct Cut {
      int64_t t;
      std::string machine;
      int64_t zone;
      std::string data;
    };
    std::vector<Cut> cuts;
    {
      Stmt q(m_db, "SELECT t, machine, zone, data FROM zone_samples WHERE t < ?1 AND last >= ?1");
      q.bind(1, cutoff);
      while (q.step()) cuts.push_back({q.i64(0), q.text(1), q.i64(2), q.blobOf(3)});
    }
    for (const Cut& c : cuts) {
      std::string kept;
      int64_t first = -1;
      for (size_t i = 0; i + kPacked <= c.data.size(); i += kPacked) {
        int64_t dt = 0;
        double actual = 0, output = 0;
        unpackSample(c.data.data() + i, dt, actual, output);
        if (c.t + dt < cutoff) {
          ++removed;
          continue;
        }
        if (first < 0) first = c.t + dt;
        kept += packSample(c.t + dt - first, actual, output);
      }
      Stmt up(m_db, "UPDATE zone_samples SET t = ?, data = ? WHERE t = ? AND machine = ? AND zone = ?");
      up.bind(1, first).blob(2, kept).bind(3, c.t).bind(4, c.machine).bind(5, c.zone);
      up.step();
    }
    {
      Stmt n(m_db, "SELECT coalesce(sum(length(data)), 0) FROM zone_samples WHERE last < ?");
      n.bind(1, cutoff);
      n.step();
      removed += n.i64(0) / static_cast<int64_t>(kPacked);
    }
    Stmt s(m_db, "DELETE FROM zone_samples WHERE last < ?");
    s.bind(1, cutoff);
    s.step();
    Stmt m(m_db, "DELETE FROM minutes WHERE last < ?");
    m.bind(1, cutoff);
    m.step();
    Stmt a(m_db, "DELETE FROM alarms WHERE state = 'normal' AND changed < ?");
    a.bind(1, cutoff);
    a.step();
    removed += sqlite3_changes64(m_db);
    return removed;
  });
}

int64_t HistoryStore::sampleCount() {
  return static_cast<int64_t>(m_pending.size()) + guarded("counting samples", [&] {
           Stmt q(m_db, "SELECT coalesce(sum(length(data)), 0) FROM zone_samples");
           q.step();
           return q.i64(0) / static_cast<int64_t>(kPacked);
         });
}

}  // namespace tavrel::history
