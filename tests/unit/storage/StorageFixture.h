// The storage tests' fixture: a temporary installation tree behind the real path service,
// a recording reporter and message box, and an SQLite preset database made by the test.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/MGlobal.h"
#include "fakes/FakeServices.h"
#include "fakes/ProcessReset.h"
#include "platform/system/Services.h"
#include "storage/MService.h"

namespace tavrel::testing {

using Num = std::optional<double>;

// One row of PRESET_DEFS as a test writes it; nullopt is an empty column.
struct DbRow {
  std::string machine_type, var_name;
  Num offset_or_bitno, abs_min, abs_max, Min, Max, Pass;
};

inline std::string setPointVar(const std::string& bez, int zone) {
  return "Ch1." + bez + "_T_heizung<.m" + bez + "_heiz_s_" + std::to_string(zone) + ">";
}

// A plain connection for arranging and inspecting the database from outside the component.
class Sql {
 public:
  explicit Sql(const std::string& path) {
    if (sqlite3_open(path.c_str(), &m_db) != SQLITE_OK) ADD_FAILURE() << "cannot open " << path;
    sqlite3_busy_timeout(m_db, 5000);
  }
  ~Sql() { sqlite3_close(m_db); }
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err ? err : "?");
      sqlite3_free(err);
    }
  }
  // Every row of a query, each column as text ("NULL" for an empty one), joined by "|".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(m_db);
      return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) line += "|";
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        line += t ? t : "NULL";
      }
      out.push_back(line);
    }
    sqlite3_finalize(st);
    return out;
  }
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? std::string("<none>") : r[0];
  }
  void insert(const DbRow& r) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(m_db,
                       "INSERT INTO PRESET_DEFS (machine_type, var_name, offset_or_bitno, abs_min, abs_max, Min, Max, "
                       "Pass) VALUES (?,?,?,?,?,?,?,?)",
                       -1, &st, nullptr);
    sqlite3_bind_text(st, 1, r.machine_type.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, r.var_name.c_str(), -1, SQLITE_TRANSIENT);
    const Num* nums[] = {&r.offset_or_bitno, &r.abs_min, &r.abs_max, &r.Min, &r.Max, &r.Pass};
    for (int i = 0; i < 6; ++i) {
      if (!*nums[i]) sqlite3_bind_null(st, 3 + i);
      else if (i == 0 || i == 5) sqlite3_bind_int64(st, 3 + i, static_cast<sqlite3_int64>(**nums[i]));
      else sqlite3_bind_double(st, 3 + i, **nums[i]);
    }
    if (sqlite3_step(st) != SQLITE_DONE) ADD_FAILURE() << "insert: " << sqlite3_errmsg(m_db);
    sqlite3_finalize(st);
  }

 private:
  sqlite3* m_db = nullptr;
};

class StorageFixture : public ::testing::Test {
 protected:
  StorageFixture() {
    char pattern[] = "/tmp/tavrel-storage-XXXXXX";
    if (char* dir = ::mkdtemp(pattern)) root = dir;
    fakes::resetProcess();
    setPathService(std::make_shared<InstallTree>(root));
    box = std::make_shared<fakes::FakeMessageBox>();
    setMessageBox(box);
    reporter = std::make_shared<fakes::FakeReporter>();
    auto r = reporter;
    setErrorReporterFactory([r] { return std::static_pointer_cast<ErrorReporter>(r); });
  }
  ~StorageFixture() override {
    fakes::resetProcess();
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
  // Writes bytes to a file below the root, making its folders.
  std::string writeFile(const std::string& relative, const std::string& bytes) {
    std::filesystem::path p = std::filesystem::path(root) / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The preset database as the panel names it, with the table and one extra column that
  // the component must ignore.
  std::string dbPath() const { return root + "/Tavrel/Tavrel.mdb"; }
  std::unique_ptr<Sql> makeDb() {
    std::filesystem::create_directories(root + "/Tavrel");
    auto sql = std::make_unique<Sql>(dbPath());
    sql->exec(
        "CREATE TABLE PRESET_DEFS (id INTEGER PRIMARY KEY, machine_type TEXT, var_name TEXT, "
        "offset_or_bitno INTEGER, abs_min REAL, abs_max REAL, Min REAL, Max REAL, Pass INTEGER, remark TEXT)");
    return sql;
  }
  // Six set-points for each of `zones` zones of a machine, with values that tell them apart:
  // Min = zone * 10 + set-point, Max = Min + 100, abs bounds around them, Pass = set-point.
  static void fillMachine(Sql& sql, const std::string& bez, int zones) {
    sql.exec("BEGIN");
    for (int z = 1; z <= zones; ++z)
      for (int s = 0; s < 6; ++s) {
        double min = z * 10 + s;
        sql.insert({bez, setPointVar(bez, z), s, min - 1000, min + 1000, min, min + 100, s});
      }
    sql.exec("COMMIT");
  }

  std::vector<std::string> procedures() const { return reporter->procedures(); }

  std::string root;
  std::shared_ptr<fakes::FakeMessageBox> box;
  std::shared_ptr<fakes::FakeReporter> reporter;
};

}  // namespace tavrel::testing
