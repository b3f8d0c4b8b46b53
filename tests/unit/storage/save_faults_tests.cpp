// Saving a page's limits when the file cannot take them, when another writer saved meanwhile,
// and when a row could not be read: nothing is reported as saved that is not in the file.
#include <gmock/gmock.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "panel/Tavrel.h"
#include "platform/basic/Convert.h"
#include "platform/dao/Dao.h"
#include "StorageFixture.h"

namespace tavrel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using nlohmann::json;

constexpr int kSlot = 9;  // visible zone 2, set-point 3: row 9 of a filled machine
const std::string kRow9 = "SELECT Min, Max, Pass FROM PRESET_DEFS WHERE rowid = 9";

// In a child process: mounts a small file system over `folder` in a mount namespace of the
// child's own, with the folder's files copied in and the free space taken by a filler.
bool fullFolder(const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(e.path(), std::ios::binary);
    files.emplace_back(e.path().string(), std::string(std::istreambuf_iterator<char>(in), {}));
  }
  if (::geteuid() != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  if (::geteuid() == 0 && ::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (::mount("tavrel-full", folder.c_str(), "tmpfs", 0, "size=256k") != 0) return false;
  for (const auto& [path, bytes] : files) std::ofstream(path, std::ios::binary) << bytes;
  FILE* filler = std::fopen((folder + "/filler").c_str(), "wb");
  if (!filler) return false;
  std::string block(4096, 'f');
  while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
  }
  std::fclose(filler);
  return true;
}

class SaveFaultTest : public StorageFixture {
 protected:
  SaveFaultTest() {
    p.OcxName = "Tavrel";
    p.MaschinenBez = "E1";
    p.Seite = 1;
    p.ZugriffsStufe = 5;
    sql = makeDb();
    fillMachine(*sql, "E1", 6);  // row 9 holds Min 22, Max 122, Pass 2
    p.IniLesen();
  }
  ~SaveFaultTest() override { dao::setBusyWait(nullptr); }

  // What the limit entry does when the operator confirms 33/233/4 on the slot.
  void confirmLimits() {
    p.ZonenTab(kSlot).Min = 33;
    p.ZonenTab(kSlot).Max = 233;
    p.ZonenTab(kSlot).Pass = 4;
    p.IniSchreiben();
  }
  // The panel after a failed save: the file's values, the message, the reason.
  void expectNotSaved(const std::string& reason) {
    EXPECT_EQ(sql->one(kRow9), "22.0|122.0|2");
    EXPECT_EQ(p.ZonenTab(kSlot).Min, 22);
    EXPECT_EQ(p.ZonenTab(kSlot).Max, 122);
    EXPECT_EQ(p.ZonenTab(kSlot).Pass, 2);
    EXPECT_EQ(p.SollWert(kSlot).LowerLimitText(), " 22");
    EXPECT_THAT(box->texts, ElementsAre("Standard.15001"));
    EXPECT_FALSE(MService::LetzteSpeicherung.ok);
    EXPECT_THAT(MService::LetzteSpeicherung.grund, HasSubstr(reason));
    EXPECT_THAT(MService::LetzteSpeicherung.grund, HasSubstr(dbPath()));
    ASSERT_FALSE(reporter->reports.empty());
    EXPECT_EQ(reporter->reports[0].procedure, "INI_Datenbank_Schreiben");
    EXPECT_FALSE(std::filesystem::exists(dbPath() + "-journal")) << "a failed save leaves no journal behind";
  }

  Tavrel p;
  std::unique_ptr<Sql> sql;
};

TEST_F(SaveFaultTest, SaveWritesTheChangeAndSaysNothing) {
  confirmLimits();
  EXPECT_EQ(sql->one(kRow9), "33.0|233.0|4");
  EXPECT_TRUE(MService::LetzteSpeicherung.ok);
  EXPECT_THAT(box->texts, IsEmpty());
  EXPECT_THAT(procedures(), IsEmpty());
}

// Another connection holds BEGIN IMMEDIATE for longer than the save waits.
TEST_F(SaveFaultTest, WriteLockHeldElsewhereIsAFailedSave) {
  std::vector<long> waits;
  dao::setBusyWait([&](std::chrono::milliseconds waited) {
    waits.push_back(static_cast<long>(waited.count()));
    return waits.size() < 3;  // the host's wait lets its loop run; here it gives up on the third call
  });
  sql->exec("BEGIN IMMEDIATE");
  confirmLimits();
  sql->exec("COMMIT");
  EXPECT_EQ(waits.size(), 3u);
  expectNotSaved("database is locked");
  EXPECT_EQ(reporter->reports[0].number, 5);  // SQLITE_BUSY
  EXPECT_THAT(reporter->reports[0].description, HasSubstr("another program holds the lock"));
}

// Faults of the file system, made real in a child process (without root's privileges, which
// pass every permission check): the child saves, the test looks at what it reported.
TEST_F(SaveFaultTest, ReadOnlyFileReadOnlyFolderAndFullDiskAreFailedSaves) {
  struct Case {
    const char* name;
    mode_t fileMode, folderMode;
    bool fullDisk;
    std::string reason;
  };
  const std::string folder = root + "/Tavrel";
  ::chmod(root.c_str(), 0755);
  for (const auto& c : {Case{"read-only file", 0444, 0777, false, "the file is read-only"},
                        Case{"read-only folder", 0666, 0555, false, "the folder '" + folder + "' is read-only"},
                        Case{"full disk", 0666, 0777, true, "the disk is full"}}) {
    SCOPED_TRACE(c.name);
    box->texts.clear();
    reporter->reports.clear();
    ::chmod(dbPath().c_str(), c.fileMode);
    ::chmod(folder.c_str(), c.folderMode);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      json out = json::object();
      if (c.fullDisk) {
        // A full disk of its own: a small file system only this process sees, holding a copy
        // of the database and a filler that takes the rest of the space.
        if (!fullFolder(folder)) {
          out["skip"] = "no private file system can be mounted here";
          std::string text = out.dump();
          (void)!::write(fds[1], text.data(), text.size());
          ::_exit(0);
        }
      } else if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        ::_exit(2);
      }
      confirmLimits();
      if (c.fullDisk) {
        Sql after(dbPath());
        out["integrity"] = after.one("PRAGMA integrity_check");
        out["row"] = after.one(kRow9);
        out["journal"] = std::filesystem::exists(dbPath() + "-journal");
      }
      out.update({{"ok", MService::LetzteSpeicherung.ok},
                  {"grund", MService::LetzteSpeicherung.grund},
                  {"box", box->texts},
                  {"first", reporter->reports.empty() ? "" : reporter->reports[0].procedure},
                  {"min", p.ZonenTab(kSlot).Min},
                  {"pass", p.ZonenTab(kSlot).Pass},
                  {"lower", p.SollWert(kSlot).LowerLimitText()}});
      std::string text = out.dump();
      (void)!::write(fds[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::chmod(folder.c_str(), 0755);
    ::chmod(dbPath().c_str(), 0644);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    json out = json::parse(text);
    if (out.contains("skip")) {
      std::cerr << c.name << ": not tried, " << out["skip"].get<std::string>() << "\n";
      continue;
    }
    if (c.fullDisk) {
      EXPECT_EQ(out["integrity"], "ok");
      EXPECT_EQ(out["row"], "22.0|122.0|2");
      EXPECT_EQ(out["journal"], false);
    }
    EXPECT_FALSE(out["ok"].get<bool>());
    EXPECT_THAT(out["grund"].get<std::string>(), HasSubstr(c.reason));
    EXPECT_THAT(out["grund"].get<std::string>(), HasSubstr(dbPath()));
    EXPECT_EQ(out["box"], json::array({"Standard.15001"}));
    EXPECT_EQ(out["first"], "INI_Datenbank_Schreiben");
    EXPECT_EQ(out["min"], 22);
    EXPECT_EQ(out["pass"], 2);
    EXPECT_EQ(out["lower"], " 22");
    EXPECT_EQ(sql->one(kRow9), "22.0|122.0|2");
    EXPECT_EQ(sql->one("PRAGMA integrity_check"), "ok");
    EXPECT_FALSE(std::filesystem::exists(dbPath() + "-journal"));
  }
}

// Two writers, one after the other on the same read: each keeps what it changed; on the
// same field the later save wins, and its operator is told.
TEST_F(SaveFaultTest, TwoWritersKeepEachOthersChanges) {
  // The other writer is a second process with a panel of its own, which read the same rows.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    p.ZonenTab(kSlot).Max = 500;     // a field this panel leaves alone
    p.ZonenTab(kSlot + 1).Min = 77;  // the field this panel changes too
    p.IniSchreiben();
    ::_exit(MService::LetzteSpeicherung.ok && MService::LetzteSpeicherung.konflikte.empty() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(sql->one(kRow9), "22.0|500.0|2");

  p.ZonenTab(kSlot).Min = 33;
  p.ZonenTab(kSlot + 1).Min = 88;
  p.IniSchreiben();
  EXPECT_EQ(sql->one(kRow9), "33.0|500.0|2");
  EXPECT_EQ(sql->one("SELECT Min, Max FROM PRESET_DEFS WHERE rowid = 10"), "88.0|123.0");
  EXPECT_TRUE(MService::LetzteSpeicherung.ok);
  ASSERT_EQ(MService::LetzteSpeicherung.konflikte.size(), 1u);
  EXPECT_THAT(MService::LetzteSpeicherung.konflikte[0],
              HasSubstr("row (machine 'E1', variable '" + setPointVar("E1", 2) + "', set-point 3), column Min: 77"));
  EXPECT_THAT(box->texts, ElementsAre("Standard.15002"));
  // The panel shows what the file holds now, the other writer's Max included.
  EXPECT_EQ(p.ZonenTab(kSlot).Max, 500);
  EXPECT_EQ(p.SollWert(kSlot).UpperLimitText(), " 500");
  EXPECT_THAT(procedures(), IsEmpty());
}

// Two stations of one host: their panels share the module's preset table, yet each save
// compares with what its own panel read.
TEST_F(SaveFaultTest, TwoPanelsOfOneProcessKeepEachOthersChanges) {
  Tavrel q;
  q.OcxName = "Tavrel";
  q.MaschinenBez = "E1";
  q.Seite = 1;
  q.ZugriffsStufe = 5;
  q.IniLesen();
  q.ZonenTab(kSlot).Max = 500;
  q.IniSchreiben();
  ASSERT_EQ(sql->one(kRow9), "22.0|500.0|2");
  p.ZonenTab(kSlot).Min = 33;  // p read before q saved
  p.IniSchreiben();
  EXPECT_EQ(sql->one(kRow9), "33.0|500.0|2");
  EXPECT_TRUE(p.LetzteSpeicherung.ok);
  EXPECT_TRUE(p.LetzteSpeicherung.konflikte.empty());
  EXPECT_THAT(box->texts, IsEmpty());
  EXPECT_THAT(procedures(), IsEmpty());
}

// The presets tool imports while a station has the page open: neither undoes the other.
TEST_F(SaveFaultTest, ImportMeanwhileIsKeptByTheStationsSave) {
  writeFile("max.csv", "machine_type,var_name,offset_or_bitno,abs_min,abs_max,Min,Max,Pass\n"
                       "E1," + setPointVar("E1", 2) + ",2,-978,1022,22,400,2\n");
  std::string cmd = std::string(TAVREL_PRESETS_TOOL) + " import '" + dbPath() + "' '" + root + "/max.csv' >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  p.ZonenTab(kSlot).Min = 33;
  p.IniSchreiben();
  EXPECT_EQ(sql->one(kRow9), "33.0|400.0|2");
  EXPECT_TRUE(MService::LetzteSpeicherung.ok);
  EXPECT_THAT(box->texts, IsEmpty());
  EXPECT_EQ(p.SollWert(kSlot).UpperLimitText(), " 400");
}

// A row that could not be read is never written back, and only level 5 may edit its set-point.
TEST_F(SaveFaultTest, DamagedRowIsNamedLockedBelowLevelFiveAndNeverWritten) {
  sql->exec("UPDATE PRESET_DEFS SET Min = NULL WHERE rowid = 9");
  sql->exec("UPDATE PRESET_DEFS SET Max = 'hot' WHERE rowid = 10");
  sql->exec("UPDATE PRESET_DEFS SET Pass = 99999 WHERE rowid = 13");
  p.IniLesen();
  ASSERT_EQ(reporter->reports.size(), 3u);
  struct Named {
    int zone, setPoint;
    const char* column;
    double number;
  };
  const Named named[] = {{2, 2, "Min", Err::InvalidUseOfNull}, {2, 3, "Max", Err::TypeMismatch}, {3, 0, "Pass", Err::Overflow}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(named[i].column);
    EXPECT_EQ(reporter->reports[i].number, named[i].number);
    EXPECT_THAT(reporter->reports[i].description,
                HasSubstr("table PRESET_DEFS of '" + dbPath() + "', row (machine 'E1', variable '" +
                          setPointVar("E1", named[i].zone) + "', set-point " + std::to_string(named[i].setPoint) +
                          "), column " + named[i].column));
  }
  const int damaged[] = {kSlot, kSlot + 1, 13};
  for (int level : {4, 5}) {
    p.ZugriffsStufe = static_cast<int16_t>(level);
    p.EingabeDarstellen(false);
    for (int slot : damaged) EXPECT_EQ(p.SollWert(slot).Enabled(), level == 5) << "level " << level << " slot " << slot;
    EXPECT_TRUE(p.SollWert(kSlot + 2).Enabled()) << "a sound row with Pass 4";
  }

  // Saving another row leaves the damaged ones as they are; changing a damaged one fails.
  reporter->reports.clear();
  p.ZonenTab(1).Min = -3;
  p.IniSchreiben();
  EXPECT_TRUE(MService::LetzteSpeicherung.ok);
  EXPECT_EQ(sql->one("SELECT Min FROM PRESET_DEFS WHERE rowid = 1"), "-3.0");
  p.ZonenTab(13).Max = 1;
  p.IniSchreiben();
  EXPECT_FALSE(MService::LetzteSpeicherung.ok);
  EXPECT_THAT(MService::LetzteSpeicherung.grund, HasSubstr("column Pass: could not be read"));
  EXPECT_THAT(box->texts, ElementsAre("Standard.15001"));
  EXPECT_EQ(sql->one("SELECT Min FROM PRESET_DEFS WHERE rowid = 9"), "NULL");
  EXPECT_EQ(sql->one("SELECT Max FROM PRESET_DEFS WHERE rowid = 10"), "hot");
  EXPECT_EQ(sql->one("SELECT Max, Pass FROM PRESET_DEFS WHERE rowid = 13"), "130.0|99999");

  // Repaired, the row is sound again.
  sql->exec("UPDATE PRESET_DEFS SET Pass = 0 WHERE rowid = 13");
  p.IniLesen();
  EXPECT_EQ(p.ZonenTab(13).Defekt, "");
  p.ZugriffsStufe = 0;
  p.EingabeDarstellen(false);
  EXPECT_TRUE(p.SollWert(13).Enabled());
}

// Every failure names what it is about: file, table, column, and what stands in the way.
TEST_F(SaveFaultTest, FailuresNameTheFileTableAndColumn) {
  sql.reset();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string told;
  };
  const std::string path = dbPath();
  const Case cases[] = {
      {"missing column",
       [&] { Sql(path).exec("ALTER TABLE PRESET_DEFS DROP COLUMN Min"); },
       "table PRESET_DEFS of '" + path + "' has no column 'Min'"},
      {"missing database", [&] { std::filesystem::remove(path); }, path + "': the file does not exist"},
      {"folder in its place", [&] { std::filesystem::remove(path), std::filesystem::create_directory(path); }, path + "': a folder stands in its place"},
      {"neither SQLite nor Access", [&] { writeFile("Tavrel/Tavrel.mdb", std::string(4096, 'x')); },
       "'" + path + "' is neither an SQLite nor an Access database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path);
    fillMachine(*makeDb(), "E1", 6);
    c.arrange();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    reporter->reports.clear();
    p.IniLesen();
    ASSERT_FALSE(reporter->reports.empty());
    EXPECT_THAT(reporter->reports[0].description, HasSubstr(c.told));
    reporter->reports.clear();
    box->texts.clear();
    confirmLimits();
    EXPECT_FALSE(MService::LetzteSpeicherung.ok);
    EXPECT_THAT(box->texts.back(), "Standard.15001");
  }
  // A missing column is told once, not once per row, and its set-points wait for level 5.
  std::filesystem::remove_all(path);
  fillMachine(*makeDb(), "E1", 6);
  Sql(path).exec("ALTER TABLE PRESET_DEFS DROP COLUMN Pass");
  reporter->reports.clear();
  p.IniLesen();
  EXPECT_EQ(reporter->reports.size(), 1u);
  EXPECT_EQ(p.ZonenTab(1).Defekt, "Pass");
}

}  // namespace
}  // namespace tavrel::testing
