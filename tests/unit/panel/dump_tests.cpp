// The panel's state dump.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support.h"

namespace tavrel {
namespace {

class Dump : public testing_support::PanelTest {};

TEST_F(Dump, HoldsEveryFieldUnderItsOwnName) {
  standardMachine(4);
  vars->set(fakes::var::Aufloesung, Variant(static_cast<int16_t>(1024)));
  auto& p = create();
  p.ZonenTab(36).var_name = "Ch1.E1_T_heizung<.mE1_heiz_s_6>";
  p.ZonenTab(36).Max = 250.5;
  p.TastenStatus(10) = {"Standard\\F_Ok_1024.gif", true};
  p.ZonenMarke(2) = true;
  p.AltWerte(6) = 1234.5;
  p.TastenFarbe(4) = kGruen;
  p.KnopfStartX = 12.5f;

  auto j = nlohmann::json::parse(p.stateJson());
  ASSERT_EQ(j.size(), 2u);
  const auto& panel = j.at("panel");
  for (const char* field : {"Seite", "WerteGeaendert", "EingabeAktiv", "AenderungAktiv", "Maschine", "MaschinenBez",
                            "AktSollwert", "TastenFarbe", "ZugriffsStufe", "BedienFreigabe", "OcxName", "ZonenMarke",
                            "AltWerte", "KnopfStartX", "KnopfLetztX", "TastenStatus", "ZonenTab", "edited"})
    EXPECT_TRUE(panel.contains(field)) << field;
  EXPECT_EQ(panel.size(), 19u);
  EXPECT_EQ(panel["LetzteSpeicherung"],
            nlohmann::json({{"ok", true}, {"grund", ""}, {"konflikte", nlohmann::json::array()}}));
  EXPECT_EQ(panel["Seite"], 1);
  EXPECT_EQ(panel["MaschinenBez"], "E1");
  EXPECT_EQ(panel["ZugriffsStufe"], 4);
  EXPECT_EQ(panel["BedienFreigabe"], true);
  EXPECT_EQ(panel["OcxName"], "Tavrel");
  ASSERT_EQ(panel["TastenFarbe"].size(), 11u);
  EXPECT_EQ(panel["TastenFarbe"][3], 0x00FF00);
  EXPECT_EQ(panel["TastenFarbe"][0], 0xC0C0C0);
  EXPECT_EQ(panel["ZonenMarke"], nlohmann::json({false, true, false, false, false, false}));
  EXPECT_EQ(panel["AltWerte"][5], 1234.5);
  EXPECT_EQ(panel["KnopfStartX"], 12.5);
  ASSERT_EQ(panel["TastenStatus"].size(), 10u);
  EXPECT_EQ(panel["TastenStatus"][9], nlohmann::json({{"BildName", "Standard\\F_Ok_1024.gif"}, {"Vorhanden", true}}));
  ASSERT_EQ(panel["ZonenTab"].size(), 36u);
  EXPECT_EQ(panel["ZonenTab"][35]["var_name"], "Ch1.E1_T_heizung<.mE1_heiz_s_6>");
  EXPECT_EQ(panel["ZonenTab"][35]["Max"], 250.5);
  EXPECT_EQ(panel["ZonenTab"][0].size(), 7u);

  const auto& global = j.at("global");
  EXPECT_EQ(global["Aufloesung"], 1024);
  EXPECT_EQ(global["AufloesungText"], "1024");
  EXPECT_EQ(global["FaktorX"], 0.8);
  EXPECT_EQ(global["FaktorY"], 0.75);
  EXPECT_EQ(global["TwipsProPixelX"], 15);
  EXPECT_EQ(global["Arabisch"], false);
  EXPECT_EQ(global["ErrCount"], 0);
  EXPECT_EQ(global.size(), 8u);
}

TEST_F(Dump, SurvivesTextThatIsNotUtf8) {
  auto& p = make();
  p.MaschinenBez = "Pr\xFC" "fstand";
  auto j = nlohmann::json::parse(p.stateJson());
  EXPECT_EQ(j["panel"]["MaschinenBez"], "Pr\xEF\xBF\xBD" "fstand");
}

}  // namespace
}  // namespace tavrel
