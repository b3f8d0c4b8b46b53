// The DAO-shaped database engine on SQLite 3.
#include "platform/dao/Dao.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <regex>
#include <thread>

#include "platform/basic/Convert.h"
#include "platform/basic/RuntimeError.h"

namespace tavrel::dao {

namespace {

// Called after each Update that wrote a row, with g_updates as its argument.
std::function<void(int)> g_afterUpdate;
int g_updates = 0;
// Guards g_busyWait, which is one setting for all connections.
std::mutex g_busyMutex;
BusyWait g_busyWait;

[[noreturn]] void daoError(int32_t number, const std::string& text) { throw RuntimeError(number, text, "DAO"); }

// "/data/a.db" gives "/data", "/a.db" gives "/", and a bare "a.db" gives ".", the current folder.
std::string folderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether this process may write `path`: no write bit at all, or no write access for this
// user (root passes every access check, the mode bits still tell).
bool writable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return true;  // nothing to tell about a missing path
  return (st.st_mode & 0222) != 0 && ::access(path.c_str(), W_OK) == 0;
}

// Why a write to the database at `path` cannot succeed, as far as the file system tells.
std::string writeObstacle(const std::string& path) {
  // The checks run from the file outwards and the first obstacle found is the one reported. An
  // empty result means that none was found, not that a write will succeed.
  if (!writable(path)) return "the file is read-only";
  const std::string folder = folderOf(path);
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY)) return "the file system is mounted read-only";
  // The rollback journal is made beside the database, so its folder must be writable too.
  if (!writable(folder)) return "the folder '" + folder + "' is read-only";
  return {};
}

// Makes a name usable as an SQL identifier. A quote inside it is doubled, so a"b becomes "a""b"
// and cannot end the identifier early.
std::string quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// Compares names without regard to case. The casts to unsigned char matter, since toupper is
// undefined for a negative char.
bool sameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (std::toupper(x) != std::toupper(y)) return false;
  }
  return true;
}

// A legacy Jet/ACE file names its engine at byte 4.
bool looksLikeAccess(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char head[32] = {};
  size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  // Built from the n bytes really read, so a short file is searched only as far as it goes. The
  // length also keeps zero bytes in the header from cutting the string off.
  std::string s(head, n);
  return s.find("Standard Jet DB") != std::string::npos || s.find("Standard ACE DB") != std::string::npos;
}

// Picks the type by the stored value, not by the column's declaration, so one column can yield
// different types from row to row. 200 becomes an Integer, 40000 a Long, and 5000000000, too big
// for a Long, a Double.
Variant columnValue(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_NULL: return Variant::null();
    case SQLITE_INTEGER: {
      sqlite3_int64 v = sqlite3_column_int64(st, i);
      if (v >= INT16_MIN && v <= INT16_MAX) return Variant(static_cast<int16_t>(v));
      if (v >= INT32_MIN && v <= INT32_MAX) return Variant::ofLong(static_cast<int32_t>(v));
      return Variant(static_cast<double>(v));
    }
    case SQLITE_FLOAT: return Variant(sqlite3_column_double(st, i));
    default: {
      // The text must be fetched before its byte count, as the fetch may convert the value and so
      // change its length. Blobs take this path too, and the explicit length keeps embedded zero
      // bytes.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      return Variant(std::string(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(st, i))));
    }
  }
}

}  // namespace

// One SQLite handle, shared by a Database and the recordsets opened from it. A null db means
// closed; the object itself lives on until its last holder lets go, so a recordset can still ask.
class Connection {
 public:
  Connection(sqlite3* d, std::string p) : db(d), path(std::move(p)) {}
  ~Connection() { close(); }
  void close() {
    if (!db) return;
    // Autocommit is off only inside a transaction. An unfinished one is undone here, because a
    // handle kept alive by open statements would otherwise hold on to its locks.
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db);  // statements still held by a recordset keep it alive until released
    db = nullptr;
  }
  void exec(const char* sql) {
    if (!db) daoError(DaoErr::ObjectInvalid, "Object invalid or no longer set.");
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(rc);
  }
  // SQLite's failure as a run-time error that names the file and, where the file system
  // can tell, why: a lock held elsewhere, a read-only file or folder, a full disk.
  [[noreturn]] void fail(int rc) const {
    const char* m = db ? sqlite3_errmsg(db) : nullptr;
    std::string msg = m ? m : sqlite3_errstr(rc);
    // The low byte of an extended code is its primary code: 778, a failed write, gives 10,
    // SQLITE_IOERR. The switch and the error number both use the primary code.
    const int primary = rc & 0xFF;
    // A trigger's or a constraint's own text says it all.
    if (primary == SQLITE_CONSTRAINT) throw RuntimeError(primary, msg, "SQLite");
    std::string why;
    switch (primary) {
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
        why = "another program holds the lock; gave up after " + std::to_string(busyWaited.count()) + " ms";
        break;
      case SQLITE_READONLY:
      case SQLITE_CANTOPEN:
      case SQLITE_IOERR:
      case SQLITE_PERM: why = writeObstacle(path); break;
      case SQLITE_FULL: why = "the disk is full"; break;
      default: break;
    }
    // The operating system's own error is the fallback for when writeObstacle found nothing to
    // blame.
    if (primary == SQLITE_IOERR && why.empty() && db && sqlite3_system_errno(db))
      why = std::strerror(sqlite3_system_errno(db));
    throw RuntimeError(primary, "'" + path + "': " + msg + (why.empty() ? "" : " (" + why + ")"), "SQLite");
  }
  sqlite3* db;
  std::string path;
  // Both are set by onBusy: the start of the current wait and its length so far, which fail quotes
  // for a busy or locked database.
  std::chrono::steady_clock::time_point busyStart{};
  std::chrono::milliseconds busyWaited{0};
};

namespace {

// SQLite calls this while another connection holds the lock it needs; count is 0 on the
// first call of each wait.
int onBusy(void* arg, int count) {
  // The pointer registered by OpenDatabase. Returning 0 makes SQLite give up with SQLITE_BUSY, and
  // 1 makes it try for the lock again.
  auto* c = static_cast<Connection*>(arg);
  auto now = std::chrono::steady_clock::now();
  if (count == 0) c->busyStart = now;
  c->busyWaited = std::chrono::duration_cast<std::chrono::milliseconds>(now - c->busyStart);
  if (c->busyWaited.count() >= kBusyTimeoutMs) return 0;
  BusyWait wait;
  {
    std::lock_guard<std::mutex> lock(g_busyMutex);
    // Copied under the lock and called outside it, so a wait function may itself call setBusyWait
    // without a deadlock, and a slow one does not hold up other connections.
    wait = g_busyWait;
  }
  if (!wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 1;
  }
  // A wait function that returns false ends the wait before the time limit.
  return wait(c->busyWaited) ? 1 : 0;
}

}  // namespace

// Replaces the wait for every connection, including those already open. An empty function brings
// back the 20 ms sleep in onBusy.
void setBusyWait(BusyWait wait) {
  std::lock_guard<std::mutex> lock(g_busyMutex);
  g_busyWait = std::move(wait);
}

// --- Recordset -------------------------------------------------------------------------------

Recordset::Recordset(std::shared_ptr<Connection> c, std::string table) : m_conn(std::move(c)), m_table(std::move(table)) {
  auto prepare = [&](const std::string& sql, sqlite3_stmt** st) {
    int rc = sqlite3_prepare_v2(m_conn->db, sql.c_str(), -1, st, nullptr);
    if (rc != SQLITE_OK) m_conn->fail(rc);
  };
  // The rowid is column 0 of all three statements, so m_columns[i] is statement column i + 1. The
  // first statement scans the table, the second finds the row after a given rowid, and the third
  // finds one exact row.
  const std::string base = "SELECT rowid, * FROM " + quoted(m_table);
  try {
    prepare(base + " ORDER BY rowid", &m_scan);
    prepare(base + " WHERE rowid > ?1 ORDER BY rowid LIMIT 1", &m_next);
    prepare(base + " WHERE rowid = ?1", &m_at);
    for (int i = 1; i < sqlite3_column_count(m_scan); ++i) m_columns.emplace_back(sqlite3_column_name(m_scan, i));
    // Steps to the first row at once, so a new recordset already has a current record unless the
    // table is empty.
    land(m_scan, true);
  } catch (...) {
    // The destructor does not run when a constructor throws, so the statements are freed here.
    // Finalizing a null one does nothing.
    sqlite3_finalize(m_scan);
    sqlite3_finalize(m_next);
    sqlite3_finalize(m_at);
    throw;
  }
}

Recordset::~Recordset() {
  sqlite3_finalize(m_scan);
  sqlite3_finalize(m_next);
  sqlite3_finalize(m_at);
}

// Database::Close clears the shared handle, and this is how a recordset that is still held finds
// out.
void Recordset::checkOpen() const {
  if (!m_conn->db) daoError(DaoErr::ObjectInvalid, "Object invalid or no longer set.");
}

// Steps st and makes its row the current record. The old record and any pending edit are dropped
// first, so a failed step leaves no current record. scan is true only for m_scan, which may stay
// open on its row.
void Recordset::land(sqlite3_stmt* st, bool scan) {
  m_hasRow = false;
  m_editing = false;
  m_changes.clear();
  int rc = sqlite3_step(st);
  m_scanning = scan && rc == SQLITE_ROW;
  if (rc == SQLITE_ROW) {
    m_rowid = sqlite3_column_int64(st, 0);
    // A scan reads its columns from the statement when asked; most rows of other machines
    // are looked at for one column only.
    if (!m_scanning) loadRow(st);
    m_hasRow = true;
  }
  // An unreset statement would keep its read lock on the database. A scan therefore keeps it from
  // row to row and gives it up at the end of the table, while the one-row look-ups give it up at
  // once.
  if (!m_scanning) {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) m_conn->fail(rc);
}

void Recordset::loadRow(sqlite3_stmt* st) {
  m_row.clear();
  for (int i = 1; i < sqlite3_column_count(st); ++i) m_row.push_back(columnValue(st, i));
}

// Leaves the scan but keeps the current record. The row must be copied before the reset, which
// discards the statement's column values. From then on Field reads m_row and MoveNext searches by
// rowid.
void Recordset::endScan() {
  if (!m_scanning) return;
  if (m_hasRow) loadRow(m_scan);
  sqlite3_reset(m_scan);
  m_scanning = false;
}

void Recordset::MoveNext() {
  checkOpen();
  if (!m_hasRow) daoError(DaoErr::NoCurrentRecord, "No current record.");
  if (m_scanning) return land(m_scan, true);
  // Outside a scan the next row is the one with the smallest greater rowid: with rows 3, 7 and 9,
  // moving on from 7 binds 7 and lands on 9. This works even if row 7 has been deleted meanwhile.
  sqlite3_bind_int64(m_next, 1, m_rowid);
  land(m_next);
}

// An exact match wins over one that differs only in case. An unknown name raises an error, so
// callers need not check the index.
int Recordset::columnIndex(const std::string& name) const {
  for (size_t i = 0; i < m_columns.size(); ++i)
    if (m_columns[i] == name) return static_cast<int>(i);
  for (size_t i = 0; i < m_columns.size(); ++i)
    if (sameName(m_columns[i], name)) return static_cast<int>(i);
  daoError(DaoErr::ItemNotFound, "Item not found in this collection: table " + m_table + " of '" + m_conn->path +
                                     "' has no column '" + name + "'");
}

bool Recordset::hasColumn(const std::string& name) const {
  for (const auto& c : m_columns)
    if (sameName(c, name)) return true;
  return false;
}

Variant Recordset::Field(const std::string& name) const {
  int i = columnIndex(name);
  if (!m_hasRow) daoError(DaoErr::NoCurrentRecord, "No current record.");
  // While editing, a value set by SetField is visible before Update has written it.
  if (m_editing)
    for (const auto& [c, v] : m_changes)
      if (c == i) return v;
  if (m_scanning) return columnValue(m_scan, i + 1);
  return m_row[static_cast<size_t>(i)];
}

Variant Recordset::Bookmark() const {
  if (!m_hasRow) daoError(DaoErr::NoCurrentRecord, "No current record.");
  // A Double holds whole numbers exactly up to about 9.007e15, which is why Move refuses anything
  // beyond 9.0e15.
  return Variant(static_cast<double>(m_rowid));
}

void Recordset::Move(int rows, const Variant& bookmark) {
  checkOpen();
  if (rows != 0) raise(Err::InvalidCall);
  endScan();
  // A failed move leaves no current record, so that a following Edit cannot reach the wrong row.
  m_hasRow = false;
  m_editing = false;
  double d = 0;
  // The order of the tests matters: CDbl runs only on a numeric value, and the range test keeps
  // the cast below from overflowing. 12.5 is refused as an invalid bookmark, while 12 without such
  // a row is reported as a deleted record.
  if (!bookmark.isNumeric() || (d = CDbl(bookmark), d != std::floor(d)) || std::fabs(d) > 9.0e15)
    daoError(DaoErr::InvalidBookmark, "Not a valid bookmark.");
  sqlite3_bind_int64(m_at, 1, static_cast<sqlite3_int64>(d));
  land(m_at);
  if (!m_hasRow) daoError(DaoErr::RecordDeleted, "Record is deleted.");
}

void Recordset::Edit() {
  checkOpen();
  if (!m_hasRow) daoError(DaoErr::NoCurrentRecord, "No current record.");
  // A scan does not run on over a row this connection is about to change.
  endScan();
  m_editing = true;
  // A second Edit without an Update in between discards the values set since the first.
  m_changes.clear();
}

void Recordset::SetField(const std::string& name, const Variant& value) {
  int i = columnIndex(name);
  if (!m_editing) daoError(DaoErr::UpdateWithoutEdit, "Update or CancelUpdate without AddNew or Edit.");
  if (value.isArray()) raise(Err::TypeMismatch);
  // Setting a column again replaces its value, so each column appears once in the UPDATE
  // statement.
  for (auto& [c, v] : m_changes)
    if (c == i) {
      v = value;
      return;
    }
  m_changes.emplace_back(i, value);
}

void Recordset::Update() {
  checkOpen();
  if (!m_editing) daoError(DaoErr::UpdateWithoutEdit, "Update or CancelUpdate without AddNew or Edit.");
  // The edit ends before anything is written, so after a failed Update the caller must start again
  // with Edit and SetField.
  m_editing = false;
  auto changes = std::move(m_changes);
  m_changes.clear();
  // An edit that set no field runs no SQL and does not count as an update for the hook.
  if (changes.empty()) return;

  std::string sql = "UPDATE " + quoted(m_table) + " SET ";
  // Two changed columns A and B give: UPDATE "T" SET "A" = ?, "B" = ? WHERE rowid = ?. The values
  // take parameters 1 and 2, and the rowid takes 3.
  for (size_t k = 0; k < changes.size(); ++k)
    sql += (k ? ", " : "") + quoted(m_columns[static_cast<size_t>(changes[k].first)]) + " = ?";
  sql += " WHERE rowid = ?";
  sqlite3* db = m_conn->db;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  if (rc != SQLITE_OK) m_conn->fail(rc);
  int p = 1;
  for (const auto& [c, v] : changes) {
    switch (v.type()) {
      case VarType::Empty:
      case VarType::Null: sqlite3_bind_null(st, p); break;
      // True is stored as -1, its numeric value in Visual Basic.
      case VarType::Boolean: sqlite3_bind_int(st, p, v.rawBool() ? -1 : 0); break;
      case VarType::Integer: sqlite3_bind_int(st, p, v.rawInteger()); break;
      case VarType::Long: sqlite3_bind_int(st, p, v.rawLong()); break;
      case VarType::Single: sqlite3_bind_double(st, p, v.rawSingle()); break;
      case VarType::Double: sqlite3_bind_double(st, p, v.rawDouble()); break;
      default: sqlite3_bind_text(st, p, v.rawString().data(), static_cast<int>(v.rawString().size()), SQLITE_TRANSIENT);
    }
    ++p;
  }
  sqlite3_bind_int64(st, p, m_rowid);
  rc = sqlite3_step(st);
  int changed = sqlite3_changes(db);
  sqlite3_finalize(st);
  // The step's result is checked before the count, since after a failure the count may belong to
  // an earlier statement. After a success, zero means that the row no longer exists.
  if (rc != SQLITE_DONE) m_conn->fail(rc);
  if (changed == 0) daoError(DaoErr::RecordDeleted, "Record is deleted.");
  // m_row is filled here, because Edit ended any scan and so loaded the row.
  for (const auto& [c, v] : changes) m_row[static_cast<size_t>(c)] = v;
  ++g_updates;
  if (g_afterUpdate) g_afterUpdate(g_updates);
}

// --- Database --------------------------------------------------------------------------------

Database::~Database() = default;

std::unique_ptr<Recordset> Database::OpenRecordset(const std::string& query) {
  if (!m_conn->db) daoError(DaoErr::ObjectInvalid, "Object invalid or no longer set.");
  // The only query accepted is a whole table, such as "SELECT Parts.* FROM parts;". Both names
  // must agree apart from case; conditions, joins and sort orders are syntax errors.
  static const std::regex form(R"(^\s*SELECT\s+([A-Za-z_][A-Za-z0-9_]*)\.\*\s+FROM\s+([A-Za-z_][A-Za-z0-9_]*)\s*;?\s*$)",
                               std::regex::icase);
  std::smatch m;
  if (!std::regex_match(query, m, form) || !sameName(m[1].str(), m[2].str()))
    daoError(DaoErr::SyntaxError, "Syntax error in query.");
  return std::unique_ptr<Recordset>(new Recordset(m_conn, m[2].str()));
}

void Database::BeginTrans() {
  // SQLite opens a file it may not write read-only without a word; say so before a write.
  if (m_conn->db && sqlite3_db_readonly(m_conn->db, "main") == 1) {
    std::string why = writeObstacle(m_conn->path);
    throw RuntimeError(SQLITE_READONLY,
                       "'" + m_conn->path + "': attempt to write a readonly database (" +
                           (why.empty() ? std::string("opened read-only") : why) + ")",
                       "SQLite");
  }
  // IMMEDIATE takes the write lock now, so a conflict with another writer shows here, through the
  // busy wait, and not at the first Update.
  m_conn->exec("BEGIN IMMEDIATE");
}
const std::string& Database::path() const { return m_conn->path; }
void Database::CommitTrans() { m_conn->exec("COMMIT"); }
void Database::Rollback() {
  // Does nothing when no transaction is open. SQLite can roll back by itself after some errors,
  // such as a full disk, and a second ROLLBACK would then fail.
  if (m_conn->db && !sqlite3_get_autocommit(m_conn->db)) m_conn->exec("ROLLBACK");
}
void Database::Close() { m_conn->close(); }
bool Database::inTransaction() const { return m_conn->db && !sqlite3_get_autocommit(m_conn->db); }

// --- DBEngine --------------------------------------------------------------------------------

std::unique_ptr<Database> DBEngine::OpenDatabase(const std::string& path) {
  auto cantOpen = [&](const std::string& why) {
    throw RuntimeError(SQLITE_CANTOPEN, "unable to open database file '" + path + "': " + why, "SQLite");
  };
  if (path.empty()) throw RuntimeError(SQLITE_CANTOPEN, "unable to open database file: no file name", "SQLite");
  struct stat st {};
  // These checks come before SQLite sees the path, so a missing file, a folder or a device gets a
  // plain reason of its own.
  if (::stat(path.c_str(), &st) != 0) cantOpen(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) cantOpen("it is a folder, not a database file");
  if (!S_ISREG(st.st_mode)) cantOpen("it is not a plain file");
  sqlite3* db = nullptr;
  // Without the create flag a missing file is an error, not a new empty database.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still returns a handle. Its message has to be copied before the handle
    // is closed.
    std::string msg = (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)) + std::string(": ") + path;
    sqlite3_close_v2(db);
    throw RuntimeError(rc & 0xFF, msg, "SQLite");
  }
  // Connection owns the handle from here on, so each throw below closes it.
  auto conn = std::make_shared<Connection>(db, path);
  // Set before the first read, so that a database locked at this moment is waited for as well.
  sqlite3_busy_handler(db, onBusy, conn.get());
  // Reading the schema is where a file that is no SQLite database shows itself.
  rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  if (rc == SQLITE_NOTADB) {
    if (looksLikeAccess(path))
      throw RuntimeError(SQLITE_NOTADB,
                         "'" + path + "' is a legacy Access database; convert it with: tavrel-presets import-access "
                         "<new database> '" + path + "'",
                         "SQLite");
    throw RuntimeError(SQLITE_NOTADB, "'" + path + "' is neither an SQLite nor an Access database", "SQLite");
  }
  if (rc != SQLITE_OK) conn->fail(rc);
  return std::unique_ptr<Database>(new Database(std::move(conn)));
}

DBEngine& dbEngine() {
  static DBEngine engine;
  return engine;
}

void setAfterUpdateHookForTests(std::function<void(int)> hook) {
  g_afterUpdate = std::move(hook);
  // The count restarts with each new hook, so its first call receives 1.
  g_updates = 0;
}

}  // namespace tavrel::dao
