// Page switching and the frame of the zone area.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.h"

namespace tavrel {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Switches pages on a displayed panel and checks what is rebuilt, in which order, and what is left
// alone; a second group checks the raised frame line by line. A test assigns Seite first and then
// calls SeiteWechseln(), which takes the new page from there. Within a switch the limits are set
// before the set-points are read, and the timer rests until the end, even if steps in between
// failed. The tests often put the panel into a contrary state beforehand, so that an untouched
// control is told apart from one that was set to the same value.
class Pages : public testing_support::PanelTest {};

TEST_F(Pages, LimitsArriveBeforeTheValuesAndTheTimerIsOffMeanwhile) {
  standardInstallation();
  // Page 1's first set-point has limits 150..250 in the database.
  presets({{"E1", setVar(1), 0, 0, 400, 150, 250, 0}});
  auto& p = show();
  p.Seite = 1;
  // Display has already filled in the limit. Emptying it here means that a 150 seen during the
  // reads was put there by this switch.
  p.SollWert(1).LowerLimitText("");
  std::vector<std::string> limitsAtRead;
  std::vector<bool> timerAtRead;
  // The hook runs inside each read and so looks at the panel halfway through the switch. The name
  // filter keeps the six set-point arrays and skips the other variables.
  vars->onRead = [&](const std::string& name) {
    if (name.find("_heiz_s_") == std::string::npos) return;
    limitsAtRead.push_back(p.SollWert(1).LowerLimitText());
    timerAtRead.push_back(p.Timer.Enabled());
  };
  p.SeiteWechseln();
  // The hook refers to local vectors, so it is removed before they go out of scope and a later
  // read could call it.
  vars->onRead = nullptr;
  ASSERT_EQ(limitsAtRead.size(), 6u);
  EXPECT_THAT(limitsAtRead, Each(std::string(" 150")));
  EXPECT_THAT(timerAtRead, Each(false));
  EXPECT_TRUE(p.Timer.Enabled());
  EXPECT_EQ(p.SollWert(1).UpperLimitText(), " 250");
  EXPECT_THAT(reporter->reports, IsEmpty());
}

TEST_F(Pages, TimerRunsAgainEvenWhenStepsFailed) {
  standardInstallation();
  auto& p = show();
  // Six failed reads have to give six reports, which shows that one failing zone does not stop the
  // reading of the next.
  for (int a = 1; a <= 6; ++a) vars->failRead(setVar(a));
  pictures->failAll();
  p.Seite = 1;
  p.SeiteWechseln();
  EXPECT_TRUE(p.Timer.Enabled());
  EXPECT_EQ(reportsFrom("WerteLesen"), 6);
  // Each failing callee reported under its own name; the page switch itself had no failure.
  EXPECT_EQ(reportsFrom("SeiteWechseln"), 0);
}

TEST_F(Pages, AKeyPictureThatCannotBeLoadedLeavesTheKeyEmpty) {
  standardInstallation();
  auto& p = show();
  reporter->reports.clear();
  p.Seite = 2;
  paths->failing.insert("Tavrel\\Tavrel_Service_1280.gif");  // BildLaden tells, never reports
  // A name that matches no key state makes the switch treat key 5 as changed. It becomes "up", so
  // the missing service picture did not keep the page keys from being updated.
  p.TastenStatus(5).BildName = "x";
  p.SeiteWechseln();
  EXPECT_THAT(reporter->reports, IsEmpty());
  EXPECT_EQ(p.Key(1).Picture(), nullptr);
  EXPECT_EQ(p.TastenStatus(5).BildName, "up");
  EXPECT_TRUE(p.Timer.Enabled());
}

TEST_F(Pages, TitlesFollowThePage) {
  standardInstallation();
  auto& p = show();
  p.Seite = 3;
  p.SeiteWechseln();
  EXPECT_EQ(p.Überschrift.TextRef(), "@Tavrel.E1.20");
  // On page 3 the heading text ends in 20 and the six zone titles end in 21 to 26.
  for (int z = 1; z <= 6; ++z) EXPECT_EQ(p.Beschreibung(z).TextRef(), "@Tavrel.E1.2" + std::to_string(z));
  // Page 3 shows absolute zones 13 to 18.
  EXPECT_EQ(p.SollWert(1).Value(), Variant(static_cast<int16_t>(213)));
  EXPECT_EQ(p.SollWert(36).Value(), Variant(static_cast<int16_t>(3)));
}

TEST_F(Pages, EveryZoneReturnsToItsNormalView) {
  standardInstallation();
  auto& p = show();
  // Sets each zone to the opposite of the normal view: marked, status hidden and set-points 2 to 6
  // shown. After the switch only the first set-point of a zone may remain visible.
  for (int z = 1; z <= 6; ++z) {
    p.ZonenMarke(z) = true;
    p.Zustand(z).Visible(false);
    for (int s = 2; s <= 6; ++s) {
      p.SollWert(Tavrel::slotOf(z, s)).Visible(true);
      p.BeschreibungSoll(Tavrel::slotOf(z, s)).Visible(true);
    }
  }
  p.Seite = 2;
  p.SeiteWechseln();
  for (int z = 1; z <= 6; ++z) {
    SCOPED_TRACE("zone " + std::to_string(z));
    EXPECT_FALSE(p.ZonenMarke(z));
    EXPECT_TRUE(p.Zustand(z).Visible());
    EXPECT_TRUE(p.SollWert(Tavrel::slotOf(z, 1)).Visible());
    EXPECT_TRUE(p.BeschreibungSoll(Tavrel::slotOf(z, 1)).Visible());
    for (int s = 2; s <= 6; ++s) {
      EXPECT_FALSE(p.SollWert(Tavrel::slotOf(z, s)).Visible());
      EXPECT_FALSE(p.BeschreibungSoll(Tavrel::slotOf(z, s)).Visible());
    }
    // An ASSERT, because the next line reads the name through this pointer.
    ASSERT_NE(p.Key(z).Picture(), nullptr);
    EXPECT_EQ(p.Key(z).Picture()->name, "Tavrel\\Tavrel_Service_1280.gif");
  }
}

// The page keys over pages 1..4, walking forward from first display and back again. A
// picture is set only when its key changes state: a marker picture shows when it was not.
TEST_F(Pages, PageKeysFollowThePage) {
  standardInstallation();
  auto& p = show();
  struct Case {
    int page;
    const char* key5;
    bool aktiv5;
    const char* key6;
    bool aktiv6;
  };
  const std::string up = "standard\\F_PageUp_1280.gif", down = "standard\\F_PageDown_1280.gif",
                    empty = "standard\\empty_1280.gif";
  auto picture = [&](const char* state) -> std::string {
    std::string s = state;
    return s == "up" ? up : s == "down" ? down : empty;
  };
  // The expectation depends on the step before. After first display key 6 is already "down", so
  // going to page 2 leaves its marker in place, while key 5 turns from "leer" to "up" and gets a
  // new picture.
  std::string previous5 = p.TastenStatus(5).BildName, previous6 = p.TastenStatus(6).BildName;
  for (auto c : {Case{2, "up", true, "down", true}, Case{3, "up", true, "down", true}, Case{4, "up", true, "leer", false},
                 Case{3, "up", true, "down", true}, Case{2, "up", true, "down", true}, Case{1, "leer", false, "down", true}}) {
    SCOPED_TRACE("page " + std::to_string(c.page));
    // The marker changes the footer's picture but not the state name in TastenStatus, and it is
    // that name which decides whether a picture is set again.
    p.Fußzeile.Grafik(5, "marker");
    p.Fußzeile.Grafik(6, "marker");
    p.Seite = static_cast<uint8_t>(c.page);
    p.SeiteWechseln();
    EXPECT_EQ(p.TastenStatus(5).BildName, c.key5);
    EXPECT_EQ(p.TastenStatus(6).BildName, c.key6);
    EXPECT_EQ(p.Fußzeile.Grafik(5), previous5 == c.key5 ? "marker" : picture(c.key5));
    EXPECT_EQ(p.Fußzeile.Grafik(6), previous6 == c.key6 ? "marker" : picture(c.key6));
    EXPECT_EQ(p.Fußzeile.Aktiv(5), c.aktiv5);
    EXPECT_EQ(p.Fußzeile.Aktiv(6), c.aktiv6);
    previous5 = c.key5;
    previous6 = c.key6;
  }
}

TEST_F(Pages, FirstDisplaySetsBothPageKeys) {
  standardInstallation();
  auto& p = show();
  EXPECT_EQ(p.Fußzeile.Grafik(5), "standard\\empty_1280.gif");
  EXPECT_FALSE(p.Fußzeile.Aktiv(5));
  EXPECT_EQ(p.Fußzeile.Grafik(6), "standard\\F_PageDown_1280.gif");
  EXPECT_TRUE(p.Fußzeile.Aktiv(6));
}

// The tick fills the bar cache before the switch. Afterwards the cache still holds the value from
// page 1, and a fault text that was showing stays visible.
TEST_F(Pages, SwitchingLeavesBarCacheAndFaultTextsAlone) {
  standardInstallation();
  auto& p = show();
  p.Timer_Timer();
  const double cached = p.AltWerte(1);
  p.Fehler(1).Visible(true);
  p.Seite = 2;
  p.SeiteWechseln();
  EXPECT_DOUBLE_EQ(p.AltWerte(1), cached);
  EXPECT_TRUE(p.Fehler(1).Visible());
}

class Frame : public testing_support::PanelTest {};

// One pixel is 15 units. The upper and lower edges are boxes one pixel high, the sides two lines
// each. White above and on the left with dark grey below and on the right gives the raised look.
// The right-hand lines start at 2250 and 2265, each one pixel lower than the last, which slants
// the corner.
TEST_F(Frame, DrawsARaisedFrameTwoPixelsWide) {
  auto& p = make();
  p.Rahmen(Variant(static_cast<int16_t>(0)), Variant(2235.0f), Variant(19200.0f), 13695);
  const auto& d = p.UserControl.drawings();
  ASSERT_EQ(d.size(), 6u);
  // Everything becomes double, so the box flag, the coordinates and the colour fit into one list.
  auto row = [](const vb::Drawing& x) { return std::vector<double>{double(x.box), x.x1, x.y1, x.x2, x.y2, double(x.color)}; };
  EXPECT_THAT(row(d[0]), ElementsAre(1, 0, 2235, 19200, 2250, kWeiss));
  EXPECT_THAT(row(d[1]), ElementsAre(1, 0, 13680, 19200, 13695, kDunkelgrau));
  EXPECT_THAT(row(d[2]), ElementsAre(0, 0, 2235, 0, 13695, kWeiss));
  EXPECT_THAT(row(d[3]), ElementsAre(0, 15, 2235, 15, 13680, kWeiss));
  EXPECT_THAT(row(d[4]), ElementsAre(0, 19185, 2250, 19185, 13695, kDunkelgrau));
  EXPECT_THAT(row(d[5]), ElementsAre(0, 19170, 2265, 19170, 13695, kDunkelgrau));
  EXPECT_THAT(reporter->reports, IsEmpty());
}

TEST_F(Frame, BadArgumentsAreReportedPerLine) {
  auto& p = make();
  // y2 - 15 overflows 16 bits: the two lines that need it fail, the others are drawn.
  p.Rahmen(Variant(static_cast<int16_t>(0)), Variant(0.0), Variant(100.0), INT16_MIN);
  // INT16_MIN - 15 is -32783, below the 16-bit range. It is needed by the lower box and by the
  // second line on the left, so four of six drawings remain and each lost one gives its own
  // report.
  EXPECT_EQ(p.UserControl.drawings().size(), 4u);
  EXPECT_THAT(reportedProcedures(), ElementsAre("Rahmen", "Rahmen"));
}

}  // namespace
}  // namespace tavrel
