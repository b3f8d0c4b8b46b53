// The preset database: read, lookup and write against a real SQLite file.
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "platform/basic/Convert.h"
#include "platform/dao/Dao.h"
#include "StorageFixture.h"

namespace tavrel::testing {
namespace {

using MService::INI_Daten_Lesen;
using MService::INI_Datenbank_Einlesen;
using MService::INI_Datenbank_Schreiben;
using MService::PresetAnzahl;
using MService::PresetTab;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A relative path in Windows form. It reaches the same file that the fixture names with dbPath(),
// Tavrel/Tavrel.mdb below its root.
constexpr const char* kDb = "Tavrel\\Tavrel.mdb";

// Adds nothing to the fixture but gives these tests a suite name of their own. The tests share one
// pattern: a read fills PresetTab and PresetAnzahl, the test changes records in memory, and a
// write carries them back to the rows they came from.
class PresetTest : public StorageFixture {};

TEST_F(PresetTest, ReadsTheRowsOfTheMachineInOrder) {
  auto sql = makeDb();
  sql->insert({"E2", setPointVar("E2", 1), 0, 0, 400, 0, 300, 1});
  sql->insert({"E1", setPointVar("E1", 1), 0, -10, 400, 5.5, 300, 1});
  sql->insert({"E1", setPointVar("E1", 1), 1, 0, 100, 0, 50, 3});
  sql->exec("UPDATE PRESET_DEFS SET remark = 'ignored'");

  // The row of E2 lies first in the file but is not counted, so the records number 1 and 2 while
  // their rowids are 2 and 3.
  EXPECT_EQ(INI_Datenbank_Einlesen(kDb, "E1", "alle"), 2);
  EXPECT_EQ(PresetAnzahl, 2);
  const PresetDef& r = PresetTab(1);
  EXPECT_EQ(r.var_name, setPointVar("E1", 1));
  EXPECT_EQ(r.offset_or_bitno, 0);
  EXPECT_EQ(r.abs_min, -10);
  EXPECT_EQ(r.abs_max, 400);
  EXPECT_EQ(r.Min, 5.5);
  EXPECT_EQ(r.Max, 300);
  EXPECT_EQ(r.Pass, 1);
  EXPECT_EQ(CDbl(r.Bookmark), 2);  // the row's rowid
  EXPECT_EQ(PresetTab(2).offset_or_bitno, 1);
  EXPECT_EQ(PresetTab(2).Pass, 3);
  EXPECT_THAT(procedures(), IsEmpty());
}

TEST_F(PresetTest, MachineIsComparedExactlyTheVariableNameWithoutLetterCase) {
  auto sql = makeDb();
  sql->insert({"E1", "Ch1.E1_T_heizung<.mE1_heiz_s_1>", 0, 0, 400, 0, 300, 1});
  // Differs from the first row in letter case only, so a lookup sees two records with the same
  // name and offset.
  sql->insert({"E1", "CH1.E1_T_HEIZUNG<.ME1_HEIZ_S_1>", 0, 0, 400, 7, 300, 1});  // the later one wins
  sql->insert({"E1", "Ch1.E1_T_heizung<.mE1_heiz_s_1>", 1, 0, 100, 0, 50, 3});
  sql->exec("INSERT INTO PRESET_DEFS (machine_type, var_name) VALUES (NULL, 'v'), ('E1', NULL)");

  EXPECT_EQ(INI_Datenbank_Einlesen(kDb, "e1", "alle"), 0);
  EXPECT_EQ(PresetAnzahl, 0);
  // A lookup searches the records last read. After a read that matched nothing it gives -1, even
  // though the file holds the name.
  EXPECT_EQ(INI_Daten_Lesen("Ch1.E1_T_heizung<.mE1_heiz_s_1>", 0), -1);

  // The row without a machine never matches; the one without a name matches "alle" and its
  // empty columns are reported.
  EXPECT_EQ(INI_Datenbank_Einlesen(kDb, "E1", "alle"), 4);
  // One report for each empty column of the nameless row: the name, the offset, the two absolute
  // limits, Min, Max and Pass.
  EXPECT_EQ(procedures().size(), 7u);
  reporter->reports.clear();
  // Records 1 and 2 both match here, and the higher index is returned. Record 3 has the same name
  // but offset 1, so it answers only the next lookup.
  EXPECT_EQ(INI_Daten_Lesen("ch1.e1_t_heizung<.me1_heiz_s_1>", 0), 2);
  EXPECT_EQ(INI_Daten_Lesen("Ch1.E1_T_heizung<.mE1_heiz_s_1>", 1), 3);
  EXPECT_EQ(INI_Daten_Lesen("Ch1.E1_T_heizung<.mE1_heiz_s_1>", 2), -1);
  EXPECT_EQ(INI_Daten_Lesen("Ch1.E1_T_heizung<.mE1_heiz_s_2>", 0), -1);

  // A filter other than "alle" is compared exactly.
  EXPECT_EQ(INI_Datenbank_Einlesen(kDb, "E1", "Ch1.E1_T_heizung<.mE1_heiz_s_1>"), 2);
  // Only the lower-case word means every variable. In capitals it is taken as a variable name,
  // which no row has.
  EXPECT_EQ(INI_Datenbank_Einlesen(kDb, "E1", "ALLE"), 0);
  EXPECT_THAT(procedures(), IsEmpty());
}

TEST_F(PresetTest, FieldThatCannotBeConvertedKeepsItsValueAndIsReportedOnce) {
  auto sql = makeDb();
  sql->insert({"E1", setPointVar("E1", 1), 0, 0, 400, 7, 300, 1});
  ASSERT_EQ(INI_Datenbank_Einlesen(kDb, "E1", "alle"), 1);

  // Each case spoils one column; number is the error expected in the report.
  struct Case {
    const char* name;
    const char* update;
    double number;
  };
  for (const auto& c : {Case{"empty Min", "Min = NULL", Err::InvalidUseOfNull},
                        Case{"overflowing Pass", "Pass = 40000", Err::Overflow},
                        Case{"text in abs_max", "abs_max = 'hot'", Err::TypeMismatch}}) {
    SCOPED_TRACE(c.name);
    // Repairs the column spoiled by the case before. Without this the NULL in Min would still be
    // there in the second case and give a second report.
    sql->exec("UPDATE PRESET_DEFS SET Min = 7, Pass = 1, abs_max = 400, abs_min = 0");
    ASSERT_EQ(INI_Datenbank_Einlesen(kDb, "E1", "alle"), 1);
    // The records now differ from the file in all four fields, so a field that was kept can be
    // told from one that was read again.
    PresetTab(1).Min = 11;
    PresetTab(1).Pass = 2;
    PresetTab(1).abs_max = 12;
    PresetTab(1).abs_min = 13;
    reporter->reports.clear();
    sql->exec(std::string("UPDATE PRESET_DEFS SET abs_min = -1, ") + c.update);
    EXPECT_EQ(INI_Datenbank_Einlesen(kDb, "E1", "alle"), 1);
    ASSERT_EQ(reporter->reports.size(), 1u);
    EXPECT_EQ(reporter->reports[0].procedure, "INI_Datenbank_Einlesen");
    EXPECT_EQ(reporter->reports[0].number, c.number);
    EXPECT_EQ(PresetTab(1).abs_min, -1);  // the fields after the failing one are still read
    EXPECT_EQ(PresetTab(1).var_name, setPointVar("E1", 1));
    // For the empty Min the 11 set in memory survives; in the other two cases the file's 7
    // replaces it. Pass and abs_max follow the same scheme, with 40000 being too large for a
    // 16-bit integer.
    EXPECT_EQ(PresetTab(1).Min, std::string(c.name) == "empty Min" ? 11 : 7);
    EXPECT_EQ(PresetTab(1).Pass, std::string(c.name) == "overflowing Pass" ? 2 : 1);
    EXPECT_EQ(PresetTab(1).abs_max, std::string(c.name) == "text in abs_max" ? 12 : 400);
  }
}

TEST_F(PresetTest, EmptyColumnInAFreshTableLeavesZero) {
  auto sql = makeDb();
  sql->insert({"E1", setPointVar("E1", 1), 0, 0, 400, std::nullopt, 300, 1});
  EXPECT_EQ(INI_Datenbank_Einlesen(kDb, "E1", "alle"), 1);
  // The 0 is the record's starting value, left in place because the column could not be read. The
  // empty column is still reported.
  EXPECT_EQ(PresetTab(1).Min, 0);
  EXPECT_THAT(procedures(), ElementsAre("INI_Datenbank_Einlesen"));
}

TEST_F(PresetTest, WholeNumbersRoundHalfToEven) {
  auto sql = makeDb();
  // The two halves together pin down the rule: rounding up would turn 2.5 into 3, and cutting off
  // would turn 3.5 into 3.
  sql->exec("INSERT INTO PRESET_DEFS (machine_type, var_name, offset_or_bitno, abs_min, abs_max, Min, Max, Pass) "
            "VALUES ('E1', 'v', 2.5, 0, 1, 0, 1, 3.5)");
  EXPECT_EQ(INI_Datenbank_Einlesen(kDb, "E1", "alle"), 1);
  EXPECT_EQ(PresetTab(1).offset_or_bitno, 2);
  EXPECT_EQ(PresetTab(1).Pass, 4);
}

TEST_F(PresetTest, MissingDatabaseIsToldAndReportedAndReadsNothing) {
  auto sql = makeDb();
  fillMachine(*sql, "E1", 1);
  ASSERT_EQ(INI_Datenbank_Einlesen(kDb, "E1", "alle"), 6);
  // Closes the test's own connection before the file is removed.
  sql.reset();
  std::filesystem::remove(dbPath());

  EXPECT_EQ(INI_Datenbank_Einlesen(kDb, "E1", "alle"), 0);
  // The count of 6 from the earlier read must not survive a failed one, or callers would go on
  // using records of a database that is gone.
  EXPECT_EQ(PresetAnzahl, 0);
  EXPECT_THAT(box->texts, ElementsAre("File '" + dbPath() + "' can not be loaded !"));
  EXPECT_THAT(procedures(), ElementsAre("INI_Datenbank_Einlesen"));
  EXPECT_FALSE(std::filesystem::exists(dbPath()));  // opening never creates a database

  INI_Datenbank_Schreiben(kDb, "alle");
  EXPECT_THAT(procedures(), ElementsAre("INI_Datenbank_Einlesen", "INI_Datenbank_Schreiben"));
  EXPECT_FALSE(std::filesystem::exists(dbPath()));
}

TEST_F(PresetTest, LegacyAccessFileIsRefusedNamingTheConverterAndLeftAlone) {
  // The length must be given because the header starts with a NUL: built from the bare literal,
  // the string would be empty.
  std::string legacy = std::string("\x00\x01\x00\x00Standard Jet DB\x00", 20) + std::string(2000, '\x5A');
  writeFile("Tavrel/Tavrel.mdb", legacy);
  EXPECT_EQ(INI_Datenbank_Einlesen(kDb, "E1", "alle"), 0);
  INI_Datenbank_Schreiben(kDb, "alle");
  ASSERT_EQ(reporter->reports.size(), 2u);
  for (const auto& r : reporter->reports) {
    EXPECT_EQ(r.number, 26);  // SQLITE_NOTADB
    EXPECT_THAT(r.description, HasSubstr("legacy Access"));
    EXPECT_THAT(r.description, HasSubstr("tavrel-presets import-access"));
  }
  // Compared byte by byte, after both a read and a write were refused.
  EXPECT_EQ(readFile(dbPath()), legacy);
}

TEST_F(PresetTest, DatabaseWithoutTheTableIsReported) {
  // makeDb() is not used here because it would create the table, so the directory has to be made
  // by hand.
  std::filesystem::create_directories(root + "/Tavrel");
  { Sql s(dbPath()); s.exec("CREATE TABLE other (x)"); }
  EXPECT_EQ(INI_Datenbank_Einlesen(kDb, "E1", "alle"), 0);
  ASSERT_EQ(reporter->reports.size(), 1u);
  EXPECT_THAT(reporter->reports[0].description, HasSubstr("no such table"));
  EXPECT_EQ(reporter->reports[0].source, "SQLite");
}

TEST_F(PresetTest, MoreRowsThanTheTableHoldsReadTheFirst350AndReportOnce) {
  auto sql = makeDb();
  fillMachine(*sql, "E1", 70);  // 420 rows
  EXPECT_EQ(INI_Datenbank_Einlesen(kDb, "E1", "alle"), 350);
  EXPECT_EQ(PresetAnzahl, 350);
  // 58 zones of 6 rows fill 348 records, so record 350 is the second row of zone 59, with offset
  // 1.
  EXPECT_EQ(PresetTab(350).var_name, setPointVar("E1", 59));
  EXPECT_EQ(PresetTab(350).offset_or_bitno, 1);
  // The 70 rows left over give one report between them, not one each.
  ASSERT_EQ(reporter->reports.size(), 1u);
  EXPECT_EQ(reporter->reports[0].procedure, "INI_Datenbank_Einlesen");
  EXPECT_EQ(reporter->reports[0].number, Err::SubscriptOutOfRange);
  EXPECT_THAT(reporter->reports[0].description, HasSubstr("350"));
}

TEST_F(PresetTest, WriteRewritesEveryRowReadAndNeverTheNames) {
  auto sql = makeDb();
  fillMachine(*sql, "E2", 2);
  fillMachine(*sql, "E1", 7);  // 42 rows; the first 40 are read through a filter-free read
  // E2 takes rowids 1 to 12 and E1 13 to 54. Giving the last two rows to another machine leaves 40
  // for E1 and puts foreign rows on both sides of them.
  sql->exec("UPDATE PRESET_DEFS SET machine_type = 'X' WHERE machine_type = 'E1' AND rowid > 52");
  const auto otherBefore = sql->rows("SELECT * FROM PRESET_DEFS WHERE machine_type <> 'E1' ORDER BY rowid");
  ASSERT_EQ(INI_Datenbank_Einlesen(kDb, "E1", "alle"), 40);

  std::vector<int> updates;
  dao::setAfterUpdateHookForTests([&](int n) { updates.push_back(n); });
  for (int i = 1; i <= 40; ++i) {
    PresetDef& r = PresetTab(i);
    r.Min += 0.5;
    r.Max = -r.Max;
    r.abs_min = i;
    r.abs_max = 1000 + i;
    r.Pass = static_cast<int16_t>(i % 6);
    // With the same name in every record, the write can't be finding its rows by name.
    r.var_name = "renamed";  // names are never written back
  }
  INI_Datenbank_Schreiben(kDb, "alle");
  EXPECT_THAT(procedures(), IsEmpty());
  EXPECT_EQ(updates.size(), 40u);

  auto rows = sql->rows(
      "SELECT machine_type, var_name, offset_or_bitno, abs_min, abs_max, Min, Max, Pass FROM PRESET_DEFS "
      "WHERE machine_type = 'E1' ORDER BY rowid");
  ASSERT_EQ(rows.size(), 40u);
  for (int i = 1; i <= 40; ++i) {
    SCOPED_TRACE(i);
    // Works back from the record number to the values fillMachine gave the row. Record 14 is zone
    // 3, offset 1, with Min 31 and Max 131, so the file must now hold 31.5 and -131.0.
    int z = (i - 1) / 6 + 1, s = (i - 1) % 6;
    double min = z * 10 + s;
    // SQLite prints a whole REAL with ".0", which numberText leaves off.
    auto text = [](double v) { return numberText(v) + (v == std::floor(v) ? ".0" : ""); };
    EXPECT_EQ(rows[i - 1], "E1|" + setPointVar("E1", z) + "|" + std::to_string(s) + "|" + text(i) + "|" +
                               text(1000 + i) + "|" + text(min + 0.5) + "|" + text(-(min + 100)) + "|" +
                               std::to_string(i % 6));
  }
  EXPECT_EQ(sql->rows("SELECT * FROM PRESET_DEFS WHERE machine_type <> 'E1' ORDER BY rowid"), otherBefore);
}

TEST_F(PresetTest, WriteWithAFilterWritesOnlyThatVariable) {
  auto sql = makeDb();
  fillMachine(*sql, "E1", 2);
  ASSERT_EQ(INI_Datenbank_Einlesen(kDb, "E1", "alle"), 12);
  for (int i = 1; i <= 12; ++i) PresetTab(i).Min = -1;
  // The name is in capitals and still selects zone 2: unlike the read's filter, the write's filter
  // ignores letter case.
  INI_Datenbank_Schreiben(kDb, "CH1.E1_T_HEIZUNG<.ME1_HEIZ_S_2>");
  EXPECT_THAT(sql->rows("SELECT count(*) FROM PRESET_DEFS WHERE Min = -1"), ElementsAre("6"));
  EXPECT_THAT(sql->rows("SELECT DISTINCT var_name FROM PRESET_DEFS WHERE Min = -1"), ElementsAre(setPointVar("E1", 2)));
}

TEST_F(PresetTest, RowDeletedSinceTheReadIsReportedOnceAndNoOtherRowGetsItsValues) {
  auto sql = makeDb();
  fillMachine(*sql, "E1", 1);
  ASSERT_EQ(INI_Datenbank_Einlesen(kDb, "E1", "alle"), 6);
  sql->exec("DELETE FROM PRESET_DEFS WHERE offset_or_bitno = 2");
  for (int i = 1; i <= 6; ++i) PresetTab(i).Min = 100 + i;
  INI_Datenbank_Schreiben(kDb, "alle");
  ASSERT_EQ(reporter->reports.size(), 1u);
  EXPECT_EQ(reporter->reports[0].procedure, "INI_Datenbank_Schreiben");
  EXPECT_EQ(reporter->reports[0].number, dao::DaoErr::RecordDeleted);
  // The value 103 belonged to the deleted row and must appear nowhere. Writing by position would
  // have put it into the row with offset 3.
  EXPECT_THAT(sql->rows("SELECT offset_or_bitno, Min FROM PRESET_DEFS ORDER BY rowid"),
              ElementsAre("0|101.0", "1|102.0", "3|104.0", "4|105.0", "5|106.0"));
}

TEST_F(PresetTest, RowThatFailsToUpdateIsReportedAndTheOthersAreStillWritten) {
  auto sql = makeDb();
  fillMachine(*sql, "E1", 1);
  // ABORT undoes only the failing statement, so updates made earlier in the same transaction stay.
  // Row 3 therefore keeps its Max of 112 while its neighbours change.
  sql->exec("CREATE TRIGGER keep BEFORE UPDATE ON PRESET_DEFS WHEN OLD.rowid = 3 BEGIN SELECT RAISE(ABORT, 'row 3 is kept'); END");
  ASSERT_EQ(INI_Datenbank_Einlesen(kDb, "E1", "alle"), 6);
  for (int i = 1; i <= 6; ++i) PresetTab(i).Max = 200 + i;
  INI_Datenbank_Schreiben(kDb, "alle");
  ASSERT_EQ(reporter->reports.size(), 1u);
  EXPECT_EQ(reporter->reports[0].procedure, "INI_Datenbank_Schreiben");
  EXPECT_EQ(reporter->reports[0].number, 19);  // SQLITE_CONSTRAINT
  EXPECT_EQ(reporter->reports[0].description, "row 3 is kept");
  EXPECT_THAT(sql->rows("SELECT Max FROM PRESET_DEFS ORDER BY rowid"),
              ElementsAre("201.0", "202.0", "112.0", "204.0", "205.0", "206.0"));
}

TEST_F(PresetTest, WriterWaitsForAnotherWritersLock) {
  auto sql = makeDb();
  fillMachine(*sql, "E1", 1);
  ASSERT_EQ(INI_Datenbank_Einlesen(kDb, "E1", "alle"), 6);
  PresetTab(1).Min = 55;
  // IMMEDIATE takes the write lock at once, without waiting for a first change.
  sql->exec("BEGIN IMMEDIATE");
  // The lock has to be released from a second thread, since this one is held up inside the write.
  // Until join() only that thread may use sql.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sql->exec("COMMIT");
  });
  INI_Datenbank_Schreiben(kDb, "alle");
  release.join();
  EXPECT_THAT(procedures(), IsEmpty());
  EXPECT_EQ(sql->one("SELECT Min FROM PRESET_DEFS WHERE rowid = 1"), "55.0");
}

// The writer is killed after it updated some rows but before the end: the old presets
// must all be there afterwards, and the file must be sound.
TEST_F(PresetTest, WriterKilledBetweenRowsLeavesTheOldPresetsWhole) {
  auto sql = makeDb();
  fillMachine(*sql, "E1", 4);
  const auto before = sql->rows("SELECT * FROM PRESET_DEFS ORDER BY rowid");
  // An SQLite connection must not be carried over a fork, so the test's own is closed before the
  // children are made.
  sql.reset();
  // Read and changed before the fork, so each child inherits the records with -999 and only has to
  // write them.
  ASSERT_EQ(INI_Datenbank_Einlesen(kDb, "E1", "alle"), 24);
  for (int i = 1; i <= 24; ++i) PresetTab(i).Min = -999;

  // Stops after the first row, halfway, and after the last row but before the commit.
  for (int stopAfter : {1, 12, 24}) {
    SCOPED_TRACE(stopAfter);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipeFds[0]);
      // Set after the fork, so the hook exists in the child alone and the parent's later calls run
      // without it.
      dao::setAfterUpdateHookForTests([&](int n) {
        if (n < stopAfter) return;
        char c = 'x';
        (void)!::write(pipeFds[1], &c, 1);
        // pause() returns once a signal has been handled, hence the loop.
        for (;;) ::pause();  // waits here, between two rows (or before the commit), to be killed
      });
      INI_Datenbank_Schreiben(kDb, "alle");
      ::_exit(3);  // never reached when the hook fires
    }
    ::close(pipeFds[1]);
    char c = 0;
    // Blocks until the child has reached its stopping point. Because the parent closed its own
    // write end, a child that exits early makes this return 0 and the test fails without hanging.
    ASSERT_EQ(::read(pipeFds[0], &c, 1), 1);
    ::close(pipeFds[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Death by signal proves the child was stopped inside the write and did not run on to its exit
    // code 3.
    ASSERT_TRUE(WIFSIGNALED(status));

    // A fresh connection, so that SQLite itself deals with whatever the killed writer left behind
    // before the rows are compared.
    Sql after(dbPath());
    EXPECT_EQ(after.one("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(after.rows("SELECT * FROM PRESET_DEFS ORDER BY rowid"), before);
  }
  // And the component reads the file normally afterwards.
  EXPECT_EQ(INI_Datenbank_Einlesen(kDb, "E1", "alle"), 24);
  // The parent's record still held -999, so 10 shows that it was read from the file again.
  EXPECT_EQ(PresetTab(1).Min, 10);
  EXPECT_THAT(procedures(), IsEmpty());
}

}  // namespace
}  // namespace tavrel::testing
