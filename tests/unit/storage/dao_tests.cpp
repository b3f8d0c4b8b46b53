// The DAO-shaped engine on its own: misuse gets DAO's numbers, SQLite's failures its own.
#include <gmock/gmock.h>

#include "platform/basic/Convert.h"
#include "platform/dao/Dao.h"
#include "StorageFixture.h"

namespace tavrel::testing {
namespace {

using ::testing::HasSubstr;

// Exercises the recordset engine directly on a small SQLite file with two rows, v and w, where v
// has an empty Min. open makes a new Database and a recordset over all rows; the tests then walk,
// edit and misuse it and compare error numbers. Changes are checked through a separate Sql
// connection, so they must have reached the file. The fixture keeps the Database, because the
// recordset alone is returned.
class DaoTest : public StorageFixture {
 protected:
  DaoTest() {
    auto sql = makeDb();
    sql->insert({"E1", "v", 0, 0, 400, std::nullopt, 300, 1});
    sql->insert({"E1", "w", 1, 0, 100, 0, 50, 3});
  }
  std::unique_ptr<dao::Database> db = nullptr;
  std::unique_ptr<dao::Recordset> open() {
    db = dao::dbEngine().OpenDatabase(dbPath());
    return db->OpenRecordset("SELECT PRESET_DEFS.* FROM PRESET_DEFS");
  }
};

// Gives the number of the RuntimeError a step raises, or 0 if it raises none; other exceptions
// pass through and fail the test.
int32_t numberOf(const std::function<void()>& step) {
  try {
    step();
  } catch (const RuntimeError& e) {
    return e.Number();
  }
  return 0;
}

TEST_F(DaoTest, WalksTheRowsAndReadsColumnsByName) {
  auto rs = open();
  ASSERT_FALSE(rs->Eof());
  EXPECT_EQ(CStr(rs->Field("VAR_NAME")), "v");
  EXPECT_TRUE(rs->Field("Min").isNull());
  EXPECT_EQ(CInt(rs->Field("Pass")), 1);
  Variant first = rs->Bookmark();
  rs->MoveNext();
  EXPECT_EQ(CStr(rs->Field("var_name")), "w");
  rs->MoveNext();
  EXPECT_TRUE(rs->Eof());
  EXPECT_EQ(numberOf([&] { rs->Field("var_name"); }), dao::DaoErr::NoCurrentRecord);

  // A bookmark of one recordset finds its row in the next one.
  rs = open();
  rs->MoveNext();
  // An offset of 0 from the bookmark lands on the bookmarked row itself, here back from w to v.
  rs->Move(0, first);
  EXPECT_EQ(CStr(rs->Field("var_name")), "v");
}

TEST_F(DaoTest, MisuseHasDaosNumbers) {
  auto rs = open();
  EXPECT_EQ(numberOf([&] { rs->Field("nope"); }), dao::DaoErr::ItemNotFound);
  EXPECT_EQ(numberOf([&] { rs->SetField("Min", 1.0); }), dao::DaoErr::UpdateWithoutEdit);
  EXPECT_EQ(numberOf([&] { rs->Update(); }), dao::DaoErr::UpdateWithoutEdit);
  EXPECT_EQ(numberOf([&] { rs->Move(0, Variant("x")); }), dao::DaoErr::InvalidBookmark);
  EXPECT_EQ(numberOf([&] { rs->Edit(); }), dao::DaoErr::NoCurrentRecord);  // the failed move left no row
  // A text is no bookmark at all, while 99 is a well-formed one whose row does not exist, hence
  // the different number.
  EXPECT_EQ(numberOf([&] { rs->Move(0, Variant(99.0)); }), dao::DaoErr::RecordDeleted);
  // Only a single statement is accepted; the second one must not be run.
  EXPECT_EQ(numberOf([&] { db->OpenRecordset("SELECT * FROM PRESET_DEFS; DROP TABLE PRESET_DEFS"); }),
            dao::DaoErr::SyntaxError);
  EXPECT_EQ(numberOf([&] { db->OpenRecordset("SELECT X.* FROM PRESET_DEFS"); }), dao::DaoErr::SyntaxError);
}

TEST_F(DaoTest, EditSetUpdateWritesOnlyTheColumnsSet) {
  auto rs = open();
  rs->Edit();
  // Column names ignore letter case: "min" is set here and "Min" read below.
  rs->SetField("min", 12.5);
  EXPECT_EQ(CDbl(rs->Field("Min")), 12.5);  // the edit buffer answers while editing
  rs->Update();
  Sql sql(dbPath());
  // Max still holds the 300 from the fixture.
  EXPECT_EQ(sql.one("SELECT var_name, Min, Max FROM PRESET_DEFS WHERE rowid = 1"), "v|12.5|300.0");
}

// Editing the row a walk stands on neither ends the walk nor repeats a row.
TEST_F(DaoTest, AWalkGoesOnAfterAnUpdateOnTheWay) {
  // A third row gives the walk somewhere to go after the edit of the second.
  Sql(dbPath()).insert({"E2", "x", 0, 0, 400, 0, 300, 1});
  auto rs = open();
  rs->MoveNext();
  rs->Edit();
  rs->SetField("Max", 40.0);
  rs->Update();
  EXPECT_EQ(CDbl(rs->Field("Max")), 40.0);
  rs->MoveNext();
  ASSERT_FALSE(rs->Eof());
  EXPECT_EQ(CStr(rs->Field("var_name")), "x");
  rs->MoveNext();
  EXPECT_TRUE(rs->Eof());
  EXPECT_EQ(Sql(dbPath()).one("SELECT Max FROM PRESET_DEFS WHERE var_name = 'w'"), "40.0");
}

TEST_F(DaoTest, OpeningNeverCreatesAFile) {
  try {
    dao::dbEngine().OpenDatabase(root + "/none.mdb");
    ADD_FAILURE() << "opened a missing file";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.Source(), "SQLite");
    EXPECT_EQ(e.Number(), 14);  // SQLITE_CANTOPEN
    EXPECT_THAT(e.Description(), HasSubstr("none.mdb"));
  }
  // A plain sqlite3_open would create the missing file, so this checks the disk as well as the
  // error.
  EXPECT_FALSE(std::filesystem::exists(root + "/none.mdb"));
  EXPECT_EQ(numberOf([] { dao::dbEngine().OpenDatabase(""); }), 14);
}

}  // namespace
}  // namespace tavrel::testing
