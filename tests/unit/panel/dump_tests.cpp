// The panel's state dump: what the host reads of a panel it does not ask directly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "platform/dao/Dao.h"
#include "support.h"

namespace tavrel {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;

class Dump : public testing_support::PanelTest {
 protected:
  ~Dump() override { dao::setBusyWait(nullptr); }
  json panelState(const Tavrel& p) const { return json::parse(p.stateJson()).at("panel"); }
};

// The host asks a panel's numbers through stateNumber and falls back to the dump for the
// rest: both answer the same in every state the host meets.
TEST_F(Dump, NumbersAskedDirectlyAgreeWithTheDump) {
  standardInstallation(4);
  auto& p = show();
  const std::vector<std::function<void()>> states = {
      [] {},
      [&] {
        p.Seite = 3;
        p.SeiteWechseln();
      },
      [&] {
        p.WerteGeaendert = true;
        p.AenderungAktiv = true;
        p.AktSollwert = 14;
      },
      [&] {
        p.EingabeAktiv = true;
        p.BedienFreigabe = false;
        p.ZugriffsStufe = 0;
      },
  };
  for (size_t i = 0; i < states.size(); ++i) {
    SCOPED_TRACE("state " + std::to_string(i));
    states[i]();
    json state = panelState(p);
    for (const char* field : {"Seite", "WerteGeaendert", "AenderungAktiv", "EingabeAktiv", "Maschine", "AktSollwert",
                              "ZugriffsStufe", "BedienFreigabe"}) {
      auto direct = p.stateNumber(field);
      ASSERT_TRUE(direct) << field;
      const json& dumped = state.at(field);
      EXPECT_EQ(*direct, dumped.is_boolean() ? (dumped.get<bool>() ? 1 : 0) : dumped.get<double>()) << field;
    }
  }
  EXPECT_EQ(panelState(p)["Seite"], 3);
  EXPECT_FALSE(p.stateNumber("MaschinenBez")) << "text is read from the dump";
  EXPECT_FALSE(p.stateNumber("no such field"));
}

// The host audits a save by what the panel's own last save says: its failure with the
// reason, and a later good save clearing it.
TEST_F(Dump, TellsHowThisPanelsLastSaveWent) {
  standardInstallation(5);
  presets({{"E1", setVar(1), 0, 0, 400, 150, 250, 0}});
  auto& p = show();
  EXPECT_EQ(panelState(p)["LetzteSpeicherung"], json({{"ok", true}, {"grund", ""}, {"konflikte", json::array()}}))
      << "nothing saved yet is nothing failed";

  // Another program holds the write lock; the save gives up at once instead of waiting.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((root + "/Tavrel/Tavrel.mdb").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  dao::setBusyWait([](std::chrono::milliseconds) { return false; });
  p.ZonenTab(1).Min = 160;
  p.IniSchreiben();
  json failed = panelState(p)["LetzteSpeicherung"];
  EXPECT_EQ(failed["ok"], false);
  EXPECT_THAT(failed["grund"].get<std::string>(), HasSubstr("database is locked"));

  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  p.ZonenTab(1).Min = 160;
  p.IniSchreiben();
  EXPECT_EQ(panelState(p)["LetzteSpeicherung"]["ok"], true);
  EXPECT_EQ(panelState(p)["LetzteSpeicherung"]["grund"], "");
}

// Numbers read as the panel holds them: a float by its shortest decimal form, so that a
// reader comparing with 0.8 or 12.3 finds them equal.
TEST_F(Dump, FloatsReadAsTheirShortestDecimal) {
  standardMachine();
  vars->set(fakes::var::Aufloesung, Variant(static_cast<int16_t>(1024)));
  auto& p = create();
  p.KnopfStartX = 12.3f;
  auto j = json::parse(p.stateJson());
  EXPECT_EQ(j["panel"]["KnopfStartX"], 12.3);
  EXPECT_EQ(j["global"]["FaktorX"], 0.8);
  EXPECT_EQ(j["global"]["FaktorY"], 0.75);
}

TEST_F(Dump, SurvivesTextThatIsNotUtf8) {
  auto& p = make();
  p.MaschinenBez = "Pr\xFC" "fstand";
  auto j = json::parse(p.stateJson());
  EXPECT_EQ(j["panel"]["MaschinenBez"], "Pr\xEF\xBF\xBD" "fstand");
}

}  // namespace
}  // namespace tavrel
