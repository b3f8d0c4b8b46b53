// Writes a preset database file (SQLite, table PRESET_DEFS) for tests that need the page
// switch to find one. Link the test with SQLite::SQLite3.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrel::fakes {

struct PresetRow {
  std::string machine_type;
  std::string var_name;
  int offset_or_bitno = 0;
  double abs_min = 0, abs_max = 0, Min = 0, Max = 0;
  int Pass = 0;
};

// Creates (or replaces) the file with the rows given; no rows gives an empty table.
inline void writePresetDatabase(const std::string& path, const std::vector<PresetRow>& rows) {
  std::remove(path.c_str());
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot create " + path);
  auto exec = [&](const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "?";
      sqlite3_free(err);
      sqlite3_close(db);
      throw std::runtime_error(msg);
    }
  };
  exec("CREATE TABLE PRESET_DEFS (machine_type TEXT, var_name TEXT, offset_or_bitno INTEGER, "
       "abs_min REAL, abs_max REAL, Min REAL, Max REAL, Pass INTEGER)");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO PRESET_DEFS VALUES (?, ?, ?, ?, ?, ?, ?, ?)", -1, &st, nullptr);
  exec("BEGIN");
  for (const auto& r : rows) {
    sqlite3_bind_text(st, 1, r.machine_type.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, r.var_name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 3, r.offset_or_bitno);
    sqlite3_bind_double(st, 4, r.abs_min);
    sqlite3_bind_double(st, 5, r.abs_max);
    sqlite3_bind_double(st, 6, r.Min);
    sqlite3_bind_double(st, 7, r.Max);
    sqlite3_bind_int(st, 8, r.Pass);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  exec("COMMIT");
  sqlite3_finalize(st);
  sqlite3_close(db);
}

}  // namespace tavrel::fakes
