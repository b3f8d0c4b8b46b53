// The preset database on SQLite: schema, reading in the component's order, merging rows.
#include "PresetStore.h"

#include <sqlite3.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <unordered_map>

namespace presets {

namespace {

// Keeps preset rows in one SQLite table through prepared statements. Statement wraps one prepared
// statement and turns SQLite errors into Failure, while PresetStore owns the connection. Both
// writers, merge and replaceAll, open a transaction, let ensureTable create or check the table
// inside it, bind rows through bindValues and commit last. An exception on the way leaves the
// transaction open, and the store's destructor rolls it back. Reading goes by rowid, so the order
// of insertion is the order rows come back in.
constexpr const char* kInsert =
    "INSERT INTO PRESET_DEFS (machine_type, var_name, offset_or_bitno, abs_min, abs_max, Min, Max, Pass)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS PRESET_DEFS ("
    " id INTEGER PRIMARY KEY,"
    " machine_type TEXT,"
    " var_name TEXT,"
    " offset_or_bitno INTEGER,"
    " abs_min REAL,"
    " abs_max REAL,"
    " Min REAL,"
    " Max REAL,"
    " Pass INTEGER)";

// Owns one prepared statement. Copying is deleted because two owners would finalize the same
// handle twice. It must not outlive the connection it was prepared on.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : m_db(db) {
    // On failure SQLite leaves m_st null, so nothing needs finalizing although the destructor does
    // not run for a throwing constructor.
    if (sqlite3_prepare_v2(db, sql, -1, &m_st, nullptr) != SQLITE_OK)
      throw Failure(std::string("database: ") + sqlite3_errmsg(db));
  }
  ~Statement() { sqlite3_finalize(m_st); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() { return m_st; }
  // Needed before a statement is run again: SQLite refuses new bindings on a statement that has
  // been stepped and not reset. Clearing the bindings keeps values of the previous row from
  // carrying over.
  void reset() {
    sqlite3_reset(m_st);
    sqlite3_clear_bindings(m_st);
  }
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so v may go away before step. An empty string is
  // stored as empty text, not as NULL.
  void text(int i, const std::string& v) { sqlite3_bind_text(m_st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
  // Whole numbers of offset_or_bitno and Pass go in as integers, the rest as reals.
  void number(int i, const std::optional<double>& v, bool integer) {
    // The bound 9.0e15 lies just below 2^53, where doubles still hold every whole number, so the
    // cast is exact and in range. With integer set, 3.0 is bound as integer 3 and 2.5 as a real.
    if (!v) sqlite3_bind_null(m_st, i);
    else if (integer && *v == std::floor(*v) && std::fabs(*v) < 9.0e15) sqlite3_bind_int64(m_st, i, static_cast<sqlite3_int64>(*v));
    else sqlite3_bind_double(m_st, i, *v);
  }
  // True means a row is ready to read, false that the statement has finished. An INSERT or UPDATE
  // therefore returns false on success, and its callers need not look at the result.
  bool step() {
    int rc = sqlite3_step(m_st);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw Failure(std::string("database: ") + sqlite3_errmsg(m_db));
  }

 private:
  sqlite3* m_db;
  sqlite3_stmt* m_st = nullptr;
};

std::optional<double> numberAt(sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_double(st, i);
}

// The text is fetched before its byte count, so the count is that of the UTF-8 form. NULL becomes
// an empty string, so callers who must tell the two apart check the column type first.
std::string textAt(sqlite3_stmt* st, int i) {
  const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return t ? std::string(t, static_cast<size_t>(sqlite3_column_bytes(st, i))) : std::string();
}

// Binds six consecutive parameters starting at first: 3 for kInsert, where the two names take ?1
// and ?2, and 1 for the UPDATE in merge. The order must match both statements.
void bindValues(Statement& s, const Row& r, int first) {
  s.number(first, r.offset_or_bitno, true);
  s.number(first + 1, r.abs_min, false);
  s.number(first + 2, r.abs_max, false);
  s.number(first + 3, r.Min, false);
  s.number(first + 4, r.Max, false);
  s.number(first + 5, r.Pass, true);
}

}  // namespace

PresetStore::PresetStore(const std::string& path, bool create) : m_path(path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  bool exists = fs::exists(path, ec);
  if (!exists && !create)
    throw Failure("database '" + path + "' does not exist (create it with: tavrel-presets init " + path +
                  " --machine BEZ)");
  if (exists && !fs::is_regular_file(path, ec)) throw Failure("'" + path + "' is not a file");
  // A failure to create the folder is not reported here; opening the database then fails and gives
  // the error.
  if (!exists) {
    fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) fs::create_directories(parent, ec);
  }
  // Without the create flag SQLite refuses a missing file instead of making an empty one.
  int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr);
  if (rc != SQLITE_OK) fail("cannot open");
  // Waits up to five seconds for another connection's lock before a statement fails as busy.
  sqlite3_busy_timeout(m_db, 5000);
  // Reading the schema is where a file that is no SQLite database shows itself.
  rc = sqlite3_exec(m_db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  if (rc == SQLITE_NOTADB)
    throw Failure("'" + path + "' is not an SQLite database (a legacy Access file is converted with: " +
                  "tavrel-presets import-access NEW.db '" + path + "'); it was left unchanged");
  if (rc != SQLITE_OK) fail("cannot read");
}

PresetStore::~PresetStore() {
  // Autocommit is off only inside an open transaction, so this undoes a merge or replaceAll that
  // threw before its COMMIT.
  if (m_db && !sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close_v2(m_db);
}

void PresetStore::fail(const std::string& what) {
  std::string msg = m_db ? sqlite3_errmsg(m_db) : "out of memory";
  throw Failure("database '" + m_path + "': " + what + ": " + msg);
}

void PresetStore::exec(const char* sql) {
  if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail("write failed");
}

bool PresetStore::hasTable() {
  Statement s(m_db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'PRESET_DEFS' COLLATE NOCASE");
  return s.step();
}

void PresetStore::ensureTable() {
  // Leaves an existing table as it is, whatever its columns, which is why they are checked next.
  // Names are compared in upper case, so a column MIN satisfies "Min"; extra columns do no harm.
  exec(kSchema);
  std::set<std::string> have;
  Statement s(m_db, "SELECT upper(name) FROM pragma_table_info('PRESET_DEFS')");
  while (s.step()) have.insert(textAt(s.get(), 0));
  for (const auto& c : kColumns) {
    std::string upper;
    for (char ch : c) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (!have.count(upper)) throw Failure("database '" + m_path + "': table PRESET_DEFS has no column " + c);
  }
}

long long PresetStore::rowCount() {
  if (!hasTable()) return 0;
  Statement s(m_db, "SELECT count(*) FROM PRESET_DEFS");
  s.step();
  return sqlite3_column_int64(s.get(), 0);
}

std::vector<Row> PresetStore::rows(const std::string* machine) {
  if (!hasTable()) throw Failure("database '" + m_path + "' has no table PRESET_DEFS");
  // With no machine given ?1 stays unbound, which SQLite treats as NULL, so the first condition
  // lets every row through.
  Statement s(m_db,
              "SELECT machine_type, var_name, offset_or_bitno, abs_min, abs_max, Min, Max, Pass FROM PRESET_DEFS"
              " WHERE ?1 IS NULL OR machine_type = ?1 ORDER BY rowid");
  if (machine) s.text(1, *machine);
  std::vector<Row> out;
  while (s.step()) {
    sqlite3_stmt* st = s.get();
    out.push_back(Row{textAt(st, 0), textAt(st, 1), numberAt(st, 2), numberAt(st, 3), numberAt(st, 4),
                      numberAt(st, 5), numberAt(st, 6), numberAt(st, 7)});
  }
  return out;
}

namespace {

// The identity of a preset as the component finds it: machine exactly, variable name with
// letter case aside (as SQLite's NOCASE: ASCII), set-point number.
std::string presetKey(const std::string& machine, const std::string& var, const std::optional<double>& setPoint) {
  std::string key = machine;
  // The separator keeps the parts apart: without it, machine "ab" with variable "c" would give the
  // same key as "a" with "bc". For machine "m1", variable "Ch1.x" and number 2 the parts are m1,
  // CH1.X and 2.
  key += '\x1f';
  for (char c : var) key += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  key += '\x1f';
  char number[32] = "NULL";
  // Seventeen significant digits tell any two different doubles apart. A missing number keeps the
  // text NULL, so it matches only another missing one.
  if (setPoint) std::snprintf(number, sizeof number, "%.17g", *setPoint);
  key += number;
  return key;
}

}  // namespace

PresetStore::Counts PresetStore::merge(const std::vector<Row>& rows, bool overwrite) {
  Counts counts;
  // The write lock is taken only now, when every row has been checked; within it the table
  // is read once into a lookup by key, so each row costs one probe and one statement.
  exec("BEGIN IMMEDIATE");
  ensureTable();
  std::unordered_map<std::string, std::vector<sqlite3_int64>> existing;
  {
    Statement all(m_db, "SELECT rowid, machine_type, var_name, offset_or_bitno FROM PRESET_DEFS");
    while (all.step()) {
      sqlite3_stmt* st = all.get();
      // textAt would turn NULL into an empty string, making such a row look like a preset with
      // empty names. It is left out and so never updated.
      if (sqlite3_column_type(st, 1) == SQLITE_NULL || sqlite3_column_type(st, 2) == SQLITE_NULL) continue;
      existing[presetKey(textAt(st, 1), textAt(st, 2), numberAt(st, 3))].push_back(sqlite3_column_int64(st, 0));
    }
  }
  Statement update(m_db,
                   "UPDATE PRESET_DEFS SET offset_or_bitno = ?1, abs_min = ?2, abs_max = ?3, Min = ?4, Max = ?5,"
                   " Pass = ?6 WHERE rowid = ?7");
  Statement insert(m_db, kInsert);
  for (const Row& r : rows) {
    auto it = existing.find(presetKey(r.machine_type, r.var_name, r.offset_or_bitno));
    if (it == existing.end()) {
      insert.reset();
      insert.text(1, r.machine_type);
      insert.text(2, r.var_name);
      bindValues(insert, r, 3);
      insert.step();
      // Records the new row, so the same preset later in rows counts as existing: it is updated or
      // kept, not inserted twice.
      existing.emplace(presetKey(r.machine_type, r.var_name, r.offset_or_bitno),
                       std::vector<sqlite3_int64>{sqlite3_last_insert_rowid(m_db)});
      ++counts.inserted;
      continue;
    }
    if (!overwrite) {
      ++counts.kept;
      continue;
    }
    // Every row of that preset, as before (a table may hold a preset twice).
    for (sqlite3_int64 rowid : it->second) {
      update.reset();
      bindValues(update, r, 1);
      sqlite3_bind_int64(update.get(), 7, rowid);
      update.step();
    }
    // Counts rows of the input, not of the table: a preset stored twice has both rows updated but
    // adds one here.
    ++counts.updated;
  }
  exec("COMMIT");
  return counts;
}

void PresetStore::replaceAll(const std::vector<Row>& rows) {
  exec("BEGIN IMMEDIATE");
  ensureTable();
  // Stays inside the transaction, so the old rows come back if a later insert fails.
  exec("DELETE FROM PRESET_DEFS");
  Statement insert(m_db, kInsert);
  for (const Row& r : rows) {
    insert.reset();
    insert.text(1, r.machine_type);
    insert.text(2, r.var_name);
    bindValues(insert, r, 3);
    insert.step();
  }
  exec("COMMIT");
}

}  // namespace presets
