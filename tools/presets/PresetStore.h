// The preset database file: an SQLite database with the table PRESET_DEFS.
#pragma once

#include <string>
#include <vector>

#include "Preset.h"

struct sqlite3;

namespace presets {

class PresetStore {
 public:
  // Opens an existing database; with `create`, a missing one (and its folder) is created.
  // A file that is no SQLite database fails and stays untouched.
  PresetStore(const std::string& path, bool create);
  ~PresetStore();
  PresetStore(const PresetStore&) = delete;
  PresetStore& operator=(const PresetStore&) = delete;

  // Creates PRESET_DEFS when it is missing; checks that an existing one has its columns.
  void ensureTable();
  bool hasTable();
  long long rowCount();
  // All rows in the order the component reads them (rowid order), or those of one machine.
  std::vector<Row> rows(const std::string* machine);

  struct Counts {
    int inserted = 0, updated = 0, kept = 0;
  };
  // In one transaction: a row whose machine, variable (letter case aside) and set-point
  // number exist already updates those rows (with `overwrite`) or is kept; any other row
  // is inserted.
  Counts merge(const std::vector<Row>& rows, bool overwrite);
  // In one transaction: every row of the table is replaced by `rows`.
  void replaceAll(const std::vector<Row>& rows);

 private:
  void exec(const char* sql);
  [[noreturn]] void fail(const std::string& what);
  std::string m_path;
  sqlite3* m_db = nullptr;
};

}  // namespace presets
