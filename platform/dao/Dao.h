// The database engine: a small DAO-shaped layer on SQLite 3, with just what the preset
// database uses. A bookmark is the row's rowid (held as a Double); failures are run-time
// errors carrying SQLite's result code and message, or DAO's own number for misuse
// (no current record, unknown column, Update without Edit).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/basic/Variant.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tavrel::dao {

// DAO's own error numbers for misuse of a recordset.
namespace DaoErr {
inline constexpr int32_t NoCurrentRecord = 3021;
inline constexpr int32_t UpdateWithoutEdit = 3020;
inline constexpr int32_t InvalidBookmark = 3159;
inline constexpr int32_t RecordDeleted = 3167;
inline constexpr int32_t ItemNotFound = 3265;
inline constexpr int32_t SyntaxError = 3131;
inline constexpr int32_t ObjectInvalid = 3420;
}  // namespace DaoErr

// How long a call waits for another writer's lock before it fails with SQLITE_BUSY.
inline constexpr int kBusyTimeoutMs = 5000;

// Called each time a call finds the lock it needs held by another connection; `waited` is
// the time this call has waited so far. Answers true to try again, false to give up. The
// engine gives up by itself once kBusyTimeoutMs have passed, without asking. The default
// sleeps 20 ms; a host with one UI thread installs a wait that lets its loop run meanwhile.
using BusyWait = std::function<bool(std::chrono::milliseconds waited)>;
void setBusyWait(BusyWait wait);  // empty: the default

class Connection;

// An updatable recordset over "SELECT T.* FROM T", in rowid order. Moving on steps one
// statement through the table; after a Move to a bookmark or an Update, the next row is
// looked up by rowid instead. No cursor outlives the recordset, which lives for one call.
class Recordset {
 public:
  ~Recordset();
  Recordset(const Recordset&) = delete;
  Recordset& operator=(const Recordset&) = delete;

  // True past the last row (and after a Move that found no row).
  bool Eof() const { return !m_hasRow; }
  void MoveNext();
  // Value of a column of the current row; Null for an empty column.
  Variant Field(const std::string& name) const;
  Variant Bookmark() const;
  // Positions `rows` rows from the row of `bookmark`; only 0 is supported.
  void Move(int rows, const Variant& bookmark);
  void Edit();
  void SetField(const std::string& name, const Variant& value);
  void Update();
  const std::vector<std::string>& columns() const { return m_columns; }
  bool hasColumn(const std::string& name) const;
  const std::string& table() const { return m_table; }

 private:
  friend class Database;
  Recordset(std::shared_ptr<Connection> c, std::string table);
  // Steps `st` once: loads the row, or leaves the recordset at its end. A scan keeps its
  // statement open on the row, so that the next step reaches the row after it.
  void land(sqlite3_stmt* st, bool scan = false);
  void endScan();  // leaves the scan, keeping the current row
  void loadRow(sqlite3_stmt* st);
  int columnIndex(const std::string& name) const;
  void checkOpen() const;

  std::shared_ptr<Connection> m_conn;
  std::string m_table;
  sqlite3_stmt* m_scan = nullptr;   // every row, in rowid order
  bool m_scanning = false;          // m_scan stands on the current row
  sqlite3_stmt* m_next = nullptr;   // the row after a rowid
  sqlite3_stmt* m_at = nullptr;     // the row of a rowid
  std::vector<std::string> m_columns;  // without the leading rowid
  bool m_hasRow = false;
  int64_t m_rowid = 0;
  std::vector<Variant> m_row;
  bool m_editing = false;
  std::vector<std::pair<int, Variant>> m_changes;
};

// An open database file. Opened shared and writable; never created by opening.
class Database {
 public:
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Only the form "SELECT T.* FROM T" (T a plain name) is understood.
  std::unique_ptr<Recordset> OpenRecordset(const std::string& query);
  // One write transaction: takes the write lock at once (waiting for another writer up to
  // the busy timeout), so that either all of the updates reach the file or none do.
  void BeginTrans();
  void CommitTrans();
  void Rollback();
  void Close();
  bool inTransaction() const;
  // The file as it was opened, for messages.
  const std::string& path() const;

 private:
  friend class DBEngine;
  explicit Database(std::shared_ptr<Connection> c) : m_conn(std::move(c)) {}
  std::shared_ptr<Connection> m_conn;
};

class DBEngine {
 public:
  // Opens an existing SQLite file. A missing file, a folder, or one that is no SQLite
  // database (a legacy Access file, for one) fails, naming the file, and is left as it is.
  std::unique_ptr<Database> OpenDatabase(const std::string& path);
};

// The process-wide engine, created on first use.
DBEngine& dbEngine();

// Tests: called after every successful Update (with the count of updates so far in this
// process), so that a test can stop a writer between two rows.
void setAfterUpdateHookForTests(std::function<void(int)> hook);

}  // namespace tavrel::dao
