// Loading and saving a page's limits on a real panel against a real SQLite file.
#include <gmock/gmock.h>

#include "panel/Tavrel.h"
#include "platform/basic/Convert.h"
#include "platform/dao/Dao.h"
#include "StorageFixture.h"
#include "storage/CompactVariant.h"

namespace tavrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

class LimitsTest : public StorageFixture {
 protected:
  LimitsTest() {
    p.OcxName = "Tavrel";
    p.MaschinenBez = "E1";
    p.Seite = 1;
  }
  Tavrel p;
};

TEST_F(LimitsTest, PageTwoGetsTheDefinitionsOfZonesSevenToTwelve) {
  auto sql = makeDb();
  fillMachine(*sql, "E2", 24);
  fillMachine(*sql, "E1", 24);
  p.Seite = 2;
  p.IniLesen();
  EXPECT_THAT(procedures(), IsEmpty());
  for (int z = 1; z <= 6; ++z)
    for (int s = 1; s <= 6; ++s) {
      SCOPED_TRACE("zone " + std::to_string(z) + " set-point " + std::to_string(s));
      int slot = Tavrel::slotOf(z, s);
      const PresetDef& d = p.ZonenTab(slot);
      double min = (6 + z) * 10 + (s - 1);
      EXPECT_EQ(d.var_name, setPointVar("E1", 6 + z));
      EXPECT_EQ(d.offset_or_bitno, s - 1);
      EXPECT_EQ(d.Min, min);
      EXPECT_EQ(d.Max, min + 100);
      EXPECT_EQ(d.Pass, s - 1);
      EXPECT_FALSE(d.Bookmark.isEmpty());
      EXPECT_EQ(p.SollWert(slot).LowerLimitText(), Str(min));
      EXPECT_EQ(p.SollWert(slot).UpperLimitText(), Str(min + 100));
    }
  EXPECT_EQ(p.SollWert(1).LowerLimitText(), " 70");
}

TEST_F(LimitsTest, LimitTextsHaveTheShortForm) {
  auto sql = makeDb();
  sql->insert({"E1", setPointVar("E1", 1), 0, -100, 400, 150, 0.25, 1});
  sql->insert({"E1", setPointVar("E1", 1), 1, -100, 400, -5.5, 1e16, 1});
  p.IniLesen();
  EXPECT_EQ(p.SollWert(1).LowerLimitText(), " 150");
  EXPECT_EQ(p.SollWert(1).UpperLimitText(), " .25");
  EXPECT_EQ(p.SollWert(2).LowerLimitText(), "-5.5");
  EXPECT_EQ(p.SollWert(2).UpperLimitText(), " 1E+16");
  EXPECT_EQ(p.SollWert(3).LowerLimitText(), " 0");  // no definition: the all-zero record
}

// Stations showing one page hold one copy of its records' texts and read numbers; what one
// station edits stays its own.
TEST_F(LimitsTest, PanelsOnOnePageShareTheirRecordsUntilOneEdits) {
  auto sql = makeDb();
  fillMachine(*sql, "E1", 24);
  Tavrel q;
  q.OcxName = "Tavrel";
  q.MaschinenBez = "E1";
  q.Seite = 1;
  p.IniLesen();
  q.IniLesen();
  for (int slot : {1, 17, 36}) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(&p.ZonenTab.at(slot), &q.ZonenTab.at(slot));
    EXPECT_EQ(&p.ZonenTab.at(slot).var_name.str(), &q.ZonenTab.at(slot).var_name.str());
    EXPECT_EQ(&p.ZonenTab.at(slot).Gelesen(), &q.ZonenTab.at(slot).Gelesen());
  }
  // A change gives the record to this panel alone; the next read shares the file's again.
  q.ZonenTab.change(2, [](PresetDef& r) { r.Max = 5; });
  EXPECT_EQ(q.ZonenTab.at(2).Max, 5);
  EXPECT_EQ(p.ZonenTab.at(2).Max, 111);
  EXPECT_NE(&p.ZonenTab.at(2), &q.ZonenTab.at(2));
  EXPECT_EQ(&p.ZonenTab.at(3), &q.ZonenTab.at(3));
  q.IniLesen();
  EXPECT_EQ(&p.ZonenTab.at(2), &q.ZonenTab.at(2));
  // A record reached for changing in place stays the panel's own, through later reads too.
  const PresetDef& own = q.ZonenTab(4);
  q.IniLesen();
  EXPECT_EQ(&own, &q.ZonenTab.at(4));
  EXPECT_EQ(own.Min, 13);
  EXPECT_NE(&p.ZonenTab.at(4), &own);

  q.ZonenTab(1).Min = 3;
  q.ZonenTab(1).Defekt = "Min";
  q.ZonenTab(1).var_name += "x";
  EXPECT_EQ(p.ZonenTab(1).Min, 10);
  EXPECT_EQ(p.ZonenTab(1).Defekt, "");
  EXPECT_EQ(p.ZonenTab(1).var_name, setPointVar("E1", 1));
  EXPECT_EQ(q.ZonenTab(1).var_name, setPointVar("E1", 1) + "x");
  EXPECT_EQ(q.ZonenTab(1).wieGelesen().Min, 10) << "the read numbers stay those of the read";
  q.ZonenTab(1).merkeGelesen();
  EXPECT_EQ(q.ZonenTab(1).Gelesen().Min, 3);
  EXPECT_EQ(p.ZonenTab(1).Gelesen().Min, 10);
}

TEST(SharedText, EqualTextsShareOneCopyAndChangeOnlyTheirHolder) {
  SharedText a = "Ch1.E1_T_heizung<.mE1_heiz_s_1>";
  SharedText b = std::string("Ch1.E1_T_heizung<.mE1_heiz_s_") + "1>";
  EXPECT_EQ(&a.str(), &b.str());
  EXPECT_TRUE(a == b);
  b += "2";
  EXPECT_EQ(a, "Ch1.E1_T_heizung<.mE1_heiz_s_1>");
  EXPECT_EQ(b, std::string("Ch1.E1_T_heizung<.mE1_heiz_s_1>2"));
  EXPECT_NE(a, b);
  SharedText empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty, "");
  b.clear();
  EXPECT_EQ(b, empty);
  // Texts nobody holds any more are swept; the ones held stay shared.
  for (int i = 0; i < 5000; ++i) SharedText passing = "t" + std::to_string(i);
  SharedText c = "Ch1.E1_T_heizung<.mE1_heiz_s_1>";
  EXPECT_EQ(&a.str(), &c.str());
  EXPECT_EQ("x" + a + "y", "xCh1.E1_T_heizung<.mE1_heiz_s_1>y");
}

TEST(CompactVariant, ReadsBackEveryValueWithItsType) {
  const Variant values[] = {Variant(), Variant::null(), Variant(true), Variant(int16_t{-7}), Variant::ofLong(70000),
                            Variant(1.5f), Variant(185.25), Variant("Ch1"), Variant(std::vector<Variant>{Variant(1.0), Variant("x")})};
  for (const Variant& v : values) {
    SCOPED_TRACE(typeName(v.type()));
    CompactVariant c = v;
    EXPECT_EQ(c.get(), v);
    EXPECT_EQ(c.type(), v.type());
    CompactVariant copy = c, moved = CompactVariant(v), assigned;
    assigned = copy;
    c = Variant(int16_t{1});  // the copies keep their own
    EXPECT_EQ(copy.get(), v);
    EXPECT_EQ(moved.get(), v);
    EXPECT_EQ(assigned.get(), v);
    EXPECT_TRUE(assigned == copy);
    EXPECT_FALSE(c == copy);
    assigned = std::move(moved);
    EXPECT_EQ(assigned.get(), v);
  }
  EXPECT_TRUE(CompactVariant().isEmpty());
}

TEST_F(LimitsTest, MachineWithoutRowsKeepsTheInputsLimits) {
  auto sql = makeDb();
  fillMachine(*sql, "E2", 24);
  p.SollWert(1).LowerLimitText("a");
  p.SollWert(1).UpperLimitText("b");
  p.ZonenTab(1).Min = 3;
  p.IniLesen();
  EXPECT_EQ(p.SollWert(1).LowerLimitText(), "a");
  EXPECT_EQ(p.SollWert(1).UpperLimitText(), "b");
  EXPECT_EQ(p.ZonenTab(1).Min, 3);
  EXPECT_THAT(procedures(), IsEmpty());
}

// A set-point without a row neither keeps the page before's record nor the start values
// (level 0, which anyone could edit): it is locked below the service level, and never
// written back.
TEST_F(LimitsTest, SetPointWithoutDefinitionIsLockedBelowTheServiceLevel) {
  auto sql = makeDb();
  fillMachine(*sql, "E1", 24);
  sql->exec("DELETE FROM PRESET_DEFS WHERE machine_type = 'E1' AND var_name = '" + setPointVar("E1", 14) +
            "' AND offset_or_bitno = 3");
  sql->exec("DELETE FROM PRESET_DEFS WHERE machine_type = 'E1' AND var_name = '" + setPointVar("E1", 1) +
            "' AND offset_or_bitno = 0");
  p.Seite = 1;
  p.IniLesen();
  EXPECT_EQ(p.ZonenTab(Tavrel::slotOf(1, 1)).Sperrstufe(), 5);  // first page: not level 0
  p.Seite = 2;
  p.IniLesen();
  const PresetDef page2 = p.ZonenTab(Tavrel::slotOf(2, 4));
  p.Seite = 3;
  p.IniLesen();
  const PresetDef& missing = p.ZonenTab(Tavrel::slotOf(2, 4));
  EXPECT_EQ(missing.var_name, setPointVar("E1", 14));  // its own zone, not zone 8's record
  EXPECT_NE(missing.var_name, page2.var_name);
  EXPECT_EQ(missing.Sperrstufe(), 5);
  EXPECT_FALSE(missing.Defekt.empty());
  EXPECT_EQ(p.ZonenTab(Tavrel::slotOf(2, 3)).var_name, setPointVar("E1", 14));
  const auto before = sql->rows("SELECT rowid, * FROM PRESET_DEFS ORDER BY rowid");
  p.IniSchreiben();
  EXPECT_EQ(sql->rows("SELECT rowid, * FROM PRESET_DEFS ORDER BY rowid"), before);
}

// Only what the panel changed is written: the other rows of the machine are not touched.
TEST_F(LimitsTest, SavingAfterAMinChangeWritesOnlyThatRow) {
  auto sql = makeDb();
  fillMachine(*sql, "E1", 24);
  fillMachine(*sql, "E2", 1);
  const auto before = sql->rows("SELECT rowid, * FROM PRESET_DEFS ORDER BY rowid");
  p.Seite = 1;
  p.IniLesen();
  int updates = 0;
  dao::setAfterUpdateHookForTests([&](int) { ++updates; });
  p.ZonenTab(9).Min = 21.5;  // visible zone 2, set-point 3
  p.IniSchreiben();
  EXPECT_THAT(procedures(), IsEmpty());
  EXPECT_EQ(updates, 1);
  EXPECT_EQ(p.SollWert(9).LowerLimitText(), " 21.5");
  EXPECT_THAT(box->texts, IsEmpty());

  auto after = sql->rows("SELECT rowid, * FROM PRESET_DEFS ORDER BY rowid");
  ASSERT_EQ(after.size(), before.size());
  int changed = 0;
  for (size_t i = 0; i < after.size(); ++i)
    if (after[i] != before[i]) {
      ++changed;
      EXPECT_EQ(after[i], "9|9|E1|" + setPointVar("E1", 2) + "|2|-978.0|1022.0|21.5|122.0|2|NULL");
    }
  EXPECT_EQ(changed, 1);
}

// A save that finds no database is a failed save: told by the database procedure, and to
// the operator as limits not saved.
TEST_F(LimitsTest, WithoutADatabaseLoadingLeavesAllAndSavingFailsVisibly) {
  p.ZonenTab(5).Min = -2;
  p.ZonenTab(5).Max = 8;
  const std::string designLimit = p.SollWert(5).LowerLimitText();
  p.IniLesen();
  EXPECT_EQ(p.SollWert(5).LowerLimitText(), designLimit);
  p.IniSchreiben();
  EXPECT_EQ(p.SollWert(5).LowerLimitText(), "-2");
  EXPECT_EQ(p.SollWert(5).UpperLimitText(), " 8");
  // Each missing-file read and write is reported by the database procedure, not the panel.
  EXPECT_EQ(procedures(), (std::vector<std::string>{"INI_Datenbank_Einlesen", "INI_Datenbank_Schreiben"}));
  EXPECT_THAT(reporter->reports[1].description, HasSubstr("Tavrel.mdb': the file does not exist"));
  ASSERT_EQ(box->texts.size(), 3u);
  EXPECT_EQ(box->texts.back(), "Standard.15001");
  EXPECT_FALSE(MService::LetzteSpeicherung.ok);
}

TEST_F(LimitsTest, ReadsTheDatabaseTheToolMakes) {
  std::string cmd = std::string(TAVREL_PRESETS_TOOL) + " init '" + dbPath() + "' --machine E1 --zones 6 >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  p.IniLesen();
  EXPECT_THAT(procedures(), IsEmpty());
  EXPECT_EQ(p.SollWert(1).LowerLimitText(), " 0");
  EXPECT_EQ(p.SollWert(1).UpperLimitText(), " 300");
  EXPECT_EQ(p.ZonenTab(1).abs_max, 400);
  EXPECT_EQ(p.ZonenTab(1).Pass, 1);
  EXPECT_EQ(p.ZonenTab(2).Pass, 3);
  EXPECT_EQ(p.ZonenTab(4).Pass, 5);
}

}  // namespace
}  // namespace tavrel::testing
