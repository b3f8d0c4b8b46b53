// First display and shut-down.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "support.h"

namespace tavrel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace var = fakes::var;

// Runs the panel's first display and its shut-down against fake variables, ini file, pictures,
// message box and error reporter. A test prepares the installation, calls show(), and then
// compares the panel's own key records with what the footer, the zones and the frame really show.
// Failed runtime calls end up in the reporter, while missing pictures and footer entries are told
// in the message box, so the two are checked separately. Settings must be in place before show(),
// because first display is what reads them.
class Show : public testing_support::PanelTest {};

TEST_F(Show, FooterKeysComeFromTheMachinesIniSection) {
  standardInstallation(3);
  auto& p = show();
  EXPECT_THAT(reporter->reports, IsEmpty());
  EXPECT_THAT(box->texts, IsEmpty());
  auto& f = p.Fußzeile;

  // TastenStatus is the panel's record of a key, f is what the footer displays; the two can
  // differ, as for key 3 below, which has a picture name but shows none.
  EXPECT_TRUE(p.TastenStatus(1).Vorhanden);
  EXPECT_EQ(p.TastenStatus(1).BildName, "Standard\\F_Info_1280.gif");
  EXPECT_EQ(f.Grafik(1), "Standard\\F_Info_1280.gif");
  EXPECT_TRUE(f.Aktiv(1));
  EXPECT_TRUE(f.Aktiv(7));
  EXPECT_EQ(f.Grafik(10), "Standard\\F_Ok_1280.gif");
  EXPECT_TRUE(f.Aktiv(10));

  // Unconfigured keys: the empty picture name, nothing shown, not enabled.
  EXPECT_FALSE(p.TastenStatus(2).Vorhanden);
  EXPECT_EQ(p.TastenStatus(2).BildName, "Standard\\empty_1280.gif");
  EXPECT_EQ(f.Grafik(2), "");
  EXPECT_FALSE(f.Aktiv(2));
  EXPECT_FALSE(f.Aktiv(8));
  // Key 3's name carries the access level even though it is not configured here.
  EXPECT_EQ(p.TastenStatus(3).BildName, "Standard\\F_Level3_1280.gif");
  EXPECT_EQ(f.Grafik(3), "");
  EXPECT_FALSE(f.Aktiv(3));

  for (int k = 1; k <= 10; ++k) EXPECT_EQ(f.TextNummer(k), 1100 + k) << "key " << k;
  EXPECT_EQ(f.Grafik(11), "Standard\\F_Exit_1280.gif");
  EXPECT_TRUE(f.Aktiv(11));
  // Level 3 and a single machine: no service key, no machine key.
  EXPECT_EQ(f.Grafik(4), "");
  // Key 4 needs level 5 and key 9 more than one machine, whatever the ini says about the other
  // keys.
  EXPECT_FALSE(f.Aktiv(4));
  EXPECT_EQ(f.Grafik(9), "");
  EXPECT_FALSE(f.Aktiv(9));
}

TEST_F(Show, ConfiguredKeyThreeShowsItsAccessLevelPicture) {
  standardInstallation(2);
  // Replaces the standard ini so that key 3 is configured. The level and then the resolution are
  // appended to the entry: F_Level becomes F_Level2_1280.gif.
  ini({"[Machine1]", "F3=TRUE", "[Footer]", "F3=Standard\\F_Level"});
  auto& p = show();
  EXPECT_EQ(p.Fußzeile.Grafik(3), "Standard\\F_Level2_1280.gif");
  EXPECT_TRUE(p.Fußzeile.Aktiv(3));
}

TEST_F(Show, ServiceLevelGetsTheEngineKeyEvenWhenKeyFourIsNotConfigured) {
  standardInstallation(5);
  auto& p = show();
  // The key's record still says not configured, so picture and enabling come from the level alone.
  EXPECT_FALSE(p.TastenStatus(4).Vorhanden);
  EXPECT_EQ(p.Fußzeile.Grafik(4), "Standard\\F_engine_1280.gif");
  EXPECT_TRUE(p.Fußzeile.Aktiv(4));  // by the unlock rule of level 5
}

TEST_F(Show, MachineKeyOnlyWithSeveralMachines) {
  struct Case {
    const char* name;
    bool declared;
    int16_t count;
    const char* picture;
  };
  // The count is ignored where declared is false: the variable is then removed, and a count that
  // can't be read must give no machine key, just like a count of 1.
  for (auto c : {Case{"two machines", true, 2, "Standard\\Machinesymbol_E1_1280.gif"}, Case{"one machine", true, 1, ""},
                 Case{"unreadable count", false, 0, ""}}) {
    SCOPED_TRACE(c.name);
    standardInstallation();
    if (c.declared)
      vars->set(var::Anzahl, Variant(c.count));
    else
      vars->unset(var::Anzahl);
    auto& p = show();
    EXPECT_EQ(p.Fußzeile.Grafik(9), c.picture);
  }
}

TEST_F(Show, MissingIniLeavesEveryConfigurableKeyOff) {
  standardMachine();
  presets();
  auto& p = show();
  // Keys 4, 5, 6 and 9 are left out because the ini does not decide them: they depend on the
  // level, the page and the number of machines.
  for (int k : {1, 2, 3, 7, 8, 10}) {
    SCOPED_TRACE("key " + std::to_string(k));
    EXPECT_FALSE(p.TastenStatus(k).Vorhanden);
    EXPECT_FALSE(p.Fußzeile.Aktiv(k));
  }
  EXPECT_EQ(p.TastenStatus(7).BildName, "Standard\\empty_1280.gif");
  EXPECT_TRUE(p.Fußzeile.Aktiv(11));
  EXPECT_TRUE(p.Timer.Enabled());
}

TEST_F(Show, AConfiguredKeyWithoutAFooterEntryIsToldAndGetsNoPicture) {
  standardInstallation();
  // Key 2 is switched on for the machine, but [Footer] names a picture for key 3 only. The picture
  // name then stays an empty string, unlike the empty_1280.gif of a key that is not configured.
  ini({"[Machine1]", "F2=TRUE", "[Footer]", "F3=Standard\\F_Level"});
  auto& p = show();
  EXPECT_TRUE(p.TastenStatus(2).Vorhanden);
  EXPECT_EQ(p.TastenStatus(2).BildName, "");
  EXPECT_EQ(p.Fußzeile.Grafik(2), "");
  EXPECT_TRUE(p.Fußzeile.Aktiv(2));  // the unlock of page 1 enables every configured key
  EXPECT_THAT(box->texts, ElementsAre("Section [Footer] or Entry 'F2' in file '" + root + "/Tavrel/Tavrel.ini' not found"));
}

// Fail each runtime call of first display in turn: one report each time, and the panel
// still comes up with page 1, its zones and the refresh running.
TEST_F(Show, EveryFailingRuntimeCallIsReportedOnceAndFirstDisplayGoesOn) {
  standardInstallation();
  // The procedure that must report the n-th call: one call in UserControl_Show, six in WerteLesen,
  // one in FußzeileFreigabe and a last one in UserControl_Show. A new runtime call in first
  // display changes this table and both 9s below.
  const char* expected[] = {"UserControl_Show", "WerteLesen", "WerteLesen",        "WerteLesen",      "WerteLesen",
                            "WerteLesen",       "WerteLesen", "FußzeileFreigabe", "UserControl_Show"};
  for (int n = 1; n <= 9; ++n) {
    SCOPED_TRACE("failing call " + std::to_string(n));
    auto& p = create();
    // Drops anything reported during creation, so that the single report counted below belongs to
    // first display.
    reporter->reports.clear();
    const int before = vars->callCount();
    // Set only after create(), so that n counts from the first call of UserControl_Show.
    vars->failCall(n);
    p.UserControl_Show();
    // The total stays 9 although one call fails: nothing after it is skipped and nothing is tried
    // again.
    EXPECT_EQ(vars->callCount() - before, 9);
    ASSERT_EQ(reporter->reports.size(), 1u);
    EXPECT_EQ(reporter->reports[0].procedure, expected[n - 1]);
    EXPECT_TRUE(p.Timer.Enabled());
    EXPECT_TRUE(p.Heizung(6).Visible());
    EXPECT_TRUE(p.Fußzeile.Aktiv(11));
    EXPECT_EQ(p.Fußzeile.Grafik(11), "Standard\\F_Exit_1280.gif");
    ASSERT_NE(p.Blau(6).Picture(), nullptr);
  }
}

TEST_F(Show, CaptionsPageOneAndZonesAreShown) {
  standardInstallation();
  auto& p = show();
  for (int z = 1; z <= 6; ++z) {
    SCOPED_TRACE("zone " + std::to_string(z));
    EXPECT_EQ(p.BeschreibungIst(z).TextRef(), "@Tavrel.0");
    EXPECT_EQ(p.BeschreibungSoll(Tavrel::slotOf(z, 1)).TextRef(), "@Tavrel.1");
    EXPECT_EQ(p.BeschreibungSoll(Tavrel::slotOf(z, 2)).TextRef(), "@Tavrel.2");
    EXPECT_EQ(p.BeschreibungSoll(Tavrel::slotOf(z, 3)).TextRef(), "@Tavrel.3");
    // The fourth caption is the fixed text "P" and has no text reference, so it does not depend on
    // the text tables.
    EXPECT_EQ(p.BeschreibungSoll(Tavrel::slotOf(z, 4)).TextRef(), "");
    EXPECT_EQ(p.BeschreibungSoll(Tavrel::slotOf(z, 4)).Text(), "P");
    EXPECT_TRUE(p.Heizung(z).Visible());
    EXPECT_EQ(p.Beschreibung(z).TextRef(), "@Tavrel.E1." + std::to_string(z));
  }
  EXPECT_EQ(p.Überschrift.TextRef(), "@Tavrel.E1.0");
  // Page 1: set-points read, the refresh running, the page-back key empty.
  EXPECT_EQ(p.SollWert(1).Value(), Variant(static_cast<int16_t>(201)));
  EXPECT_TRUE(p.Timer.Enabled());
  // Page 1 has no page before it, so key 5 gets the blank picture while key 6 leads on.
  EXPECT_EQ(p.TastenStatus(5).BildName, "leer");
  EXPECT_EQ(p.TastenStatus(6).BildName, "down");
  EXPECT_FALSE(p.UserControl.AutoRedraw());
}

// The two backgrounds exclude each other: either six drawn shapes and no picture, or the picture
// and no drawing.
TEST_F(Show, FrameIsDrawnUnlessTheBackgroundPictureIsWanted) {
  standardInstallation();
  auto& drawn = show();
  EXPECT_EQ(drawn.UserControl.drawings().size(), 6u);
  EXPECT_EQ(drawn.UserControl.Picture(), nullptr);

  vars->set(var::Hintergrund, Variant(true));
  auto& picture = show();
  EXPECT_THAT(picture.UserControl.drawings(), IsEmpty());
  ASSERT_NE(picture.UserControl.Picture(), nullptr);
  EXPECT_EQ(picture.UserControl.Picture()->name, "Standard\\service_1280.bmp");

  // A missing setting counts as false: the frame is drawn.
  vars->unset(var::Hintergrund);
  EXPECT_EQ(show().UserControl.drawings().size(), 6u);
}

TEST_F(Show, FrameScalesWithTheResolution) {
  standardInstallation();
  vars->set(var::Aufloesung, Variant(static_cast<int16_t>(1024)));
  auto& p = show();
  ASSERT_EQ(p.UserControl.drawings().size(), 6u);
  const auto& top = p.UserControl.drawings()[0];
  // Heights scale by 0.75 but widths by 0.8, so one common factor would fail here. The right edge
  // is 1024 pixels * 15 = 15360.
  EXPECT_FLOAT_EQ(top.y1, 2235 * 0.75f);
  EXPECT_FLOAT_EQ(top.x2, 15360);
  // 13695 * 0.75 = 10271.25, rounded to 10271.
  EXPECT_FLOAT_EQ(p.UserControl.drawings()[1].y2, 10271);
}

TEST_F(Show, EveryZoneLoadsItsOwnPicturesAndEachMissingOneIsToldOnce) {
  standardInstallation();
  for (const char* kind : {"_knob_", "_scale_", "_red_", "_blue_"})
    pictures->fail(std::string("Tavrel\\Tavrel") + kind + "1280.gif");
  auto& p = show();
  // Four missing pictures in six zones make 24 messages: a picture that failed for one zone is
  // tried and told again for the next.
  EXPECT_EQ(box->texts.size(), 24u);
  EXPECT_EQ(box->texts.front(), "Picture '" + root + "/Tavrel/Tavrel_knob_1280.gif' can not be loaded !");
  for (int z = 1; z <= 6; ++z) {
    SCOPED_TRACE("zone " + std::to_string(z));
    EXPECT_EQ(p.Knopf(z).Picture(), nullptr);
    EXPECT_EQ(p.Bild(z).Picture(), nullptr);
    // The key picture was not made to fail, so it must still load although the zone's other four
    // did not.
    ASSERT_NE(p.Key(z).Picture(), nullptr);
    EXPECT_EQ(p.Key(z).Picture()->name, "Tavrel\\Tavrel_Service_1280.gif");
  }
  EXPECT_THAT(reporter->reports, IsEmpty());
}

TEST_F(Show, ZonePicturesLoadInOrderPerZone) {
  standardInstallation();
  show();
  std::vector<std::string> zoneLoads;
  // The service pictures are filtered out, so their place in the load order is left open. Cutting
  // off the root makes the paths independent of the test directory.
  for (const auto& l : pictures->loads)
    if (l.find("_Service_") == std::string::npos) zoneLoads.push_back(l.substr(root.size()));
  ASSERT_EQ(zoneLoads.size(), 24u);
  // The fifth load is a knob again, which shows that a zone gets all four pictures before the next
  // zone starts.
  EXPECT_THAT(std::vector<std::string>(zoneLoads.begin(), zoneLoads.begin() + 5),
              ElementsAre("/Tavrel/Tavrel_knob_1280.gif", "/Tavrel/Tavrel_scale_1280.gif", "/Tavrel/Tavrel_red_1280.gif",
                          "/Tavrel/Tavrel_blue_1280.gif", "/Tavrel/Tavrel_knob_1280.gif"));
}

class Terminate : public testing_support::PanelTest {};

// The reporter is created only when there is something to report, so shutting down without a
// report must neither create nor close one.
TEST_F(Terminate, WithoutAnyReportTouchesNoReporter) {
  standardInstallation();
  auto& p = show();
  ASSERT_THAT(reporter->reports, IsEmpty());
  p.UserControl_Terminate();
  EXPECT_FALSE(p.Timer.Enabled());
  EXPECT_EQ(reportersCreated, 0);
  EXPECT_EQ(reporter->closeCalls, 0);
}

TEST_F(Terminate, ClosesTheSharedReporterAndKeepsTheCount) {
  standardInstallation();
  // Gives first display something to report, so that a shared reporter exists to be closed.
  vars->unset(var::Anzahl);  // reported at first display
  auto& p = show();
  ASSERT_FALSE(reporter->reports.empty());
  EXPECT_TRUE(reporter->reports[0].first);
  // Taken before the shut-down, which clears the reporter pointer but must leave ErrCount as it
  // was.
  const auto count = static_cast<int16_t>(reporter->reports.size());
  p.UserControl_Terminate();
  EXPECT_EQ(reporter->closeCalls, 1);
  EXPECT_EQ(MGlobal::ErrReporter, nullptr);
  EXPECT_EQ(MGlobal::ErrCount, count);
  EXPECT_FALSE(p.Timer.Enabled());
  // After termination no refresh event reaches the panel.
  size_t reads = vars->reads().size();
  // The timer is disabled by now, so firing it must not lead to a single variable read.
  p.Timer.fire();
  EXPECT_EQ(vars->reads().size(), reads);
}

}  // namespace
}  // namespace tavrel
