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

// The host asks a panel's facts directly (facts()) and never parses the dump for them: both
// answer the same in every state the host meets.
TEST_F(Dump, FactsAskedDirectlyAgreeWithTheDump) {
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
      [&] { p.AenderungAktiv = false; },  // written, not yet read back: still pending
      [&] {
        p.WerteGeaendert = false;
        p.EingabeAktiv = true;
      },
  };
  for (size_t i = 0; i < states.size(); ++i) {
    SCOPED_TRACE("state " + std::to_string(i));
    states[i]();
    json state = panelState(p);
    PanelFacts f = p.facts();
    EXPECT_EQ(f.page, state.at("Seite").get<int>());
    EXPECT_EQ(f.changePending, state.at("WerteGeaendert").get<bool>() || state.at("AenderungAktiv").get<bool>());
    const json& save = state.at("LetzteSpeicherung");
    EXPECT_EQ(f.lastSave.ok, save.at("ok").get<bool>());
    EXPECT_EQ(f.lastSave.reason, save.at("grund").get<std::string>());
    EXPECT_EQ(f.lastSave.conflicts, save.at("konflikte").get<std::vector<std::string>>());
  }
  EXPECT_EQ(p.facts().page, 3);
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
