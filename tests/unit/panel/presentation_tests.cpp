// Set-point presentation and the scale markers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.h"

namespace tavrel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks how the panel presents set-points against the user's access level, and where it puts the
// knob and the two arrows on a zone's scale. Both fixtures describe the machine and its resolution
// in the fake variables first and only then create the panel. The tests write to the controls
// directly, call EingabeDarstellen or ZeichnenPfeile and read the controls back. First display is
// not run, so a test itself sets what it needs filled or visible.
class Presentation : public testing_support::PanelTest {
 protected:
  Tavrel& panel(int16_t level = 3, int16_t resolution = 1280) {
    standardMachine(level);
    vars->set(fakes::var::Aufloesung, Variant(resolution));
    return create();
  }
};

// A set-point is editable when its Pass is not above the user's level: 3 against 3 is open, 4
// against 3 is locked. Locking turns input and caption dark grey, even over green. An editable
// input stays green only if it was green and mitGruen is set; otherwise it ends black. The caption
// is never green.
TEST_F(Presentation, AccessLevelDecidesLockedOrEditable) {
  struct Case {
    const char* name;
    int16_t pass;
    uint32_t before;
    bool mitGruen;
    bool editable;
    uint32_t after;
  };
  for (auto c : {Case{"level reached", 3, kSchwarz, false, true, kSchwarz},
                 Case{"one above", 4, kSchwarz, false, false, kDunkelgrau},
                 Case{"green kept", 2, kMarkiert, true, true, kMarkiert},
                 Case{"green dropped", 2, kMarkiert, false, true, kSchwarz},
                 Case{"green but locked", 4, kMarkiert, true, false, kDunkelgrau},
                 Case{"grey made black", 0, kDunkelgrau, true, true, kSchwarz}}) {
    SCOPED_TRACE(c.name);
    auto& p = panel(3);
    p.ZonenTab(17).Pass = c.pass;
    p.SollWert(17).TextColor(c.before);
    // Both controls start in the opposite state, so the checks below pass only if the call really
    // switches them.
    p.SollWert(17).Enabled(!c.editable);
    p.BeschreibungSoll(17).Enabled(!c.editable);
    p.EingabeDarstellen(c.mitGruen);
    EXPECT_EQ(p.SollWert(17).Enabled(), c.editable);
    EXPECT_EQ(p.BeschreibungSoll(17).Enabled(), c.editable);
    EXPECT_EQ(p.SollWert(17).TextColor(), c.after);
    EXPECT_EQ(p.BeschreibungSoll(17).TextColor(), c.editable ? kSchwarz : kDunkelgrau);
  }
}

TEST_F(Presentation, EmptyPresetsLeaveEverySetPointEditable) {
  auto& p = panel(0);
  for (int s = 1; s <= 36; ++s) p.SollWert(s).Enabled(false);
  p.EingabeDarstellen(false);
  for (int s = 1; s <= 36; ++s) EXPECT_TRUE(p.SollWert(s).Enabled()) << "slot " << s;
  EXPECT_THAT(reporter->reports, IsEmpty());
}

TEST_F(Presentation, ALockedSetPointRaisesNoClick) {
  auto& p = panel(3);
  p.ZonenTab(1).Pass = 5;
  p.EingabeDarstellen(false);
  int clicks = 0;
  p.SollWert(1).MouseDown = [&](int16_t, int16_t, int16_t, float, float) { ++clicks; };
  // With the zone shown, a hidden zone can't be the reason for the missing click; the lock must
  // be.
  p.Heizung(1).Visible(true);
  p.SollWert(1).mouseDown(1, 0, 10, 10);
  EXPECT_EQ(clicks, 0);
}

class Markers : public testing_support::PanelTest {
 protected:
  Tavrel& panel(int16_t resolution = 1280) {
    standardMachine();
    vars->set(fakes::var::Aufloesung, Variant(resolution));
    return create();
  }
  // s2 and s3 are offsets from s1, not positions: 200, -10, 10 puts the arrows at 190 and 210.
  static void values(Tavrel& p, int z, double s1, double s2, double s3) {
    p.SollWert(Tavrel::slotOf(z, 1)).Value(Variant(s1));
    p.SollWert(Tavrel::slotOf(z, 2)).Value(Variant(s2));
    p.SollWert(Tavrel::slotOf(z, 3)).Value(Variant(s3));
  }
};

TEST_F(Markers, PositionsOnTheScaleAtDesignResolution) {
  struct Case {
    double s1, s2, s3;
    float knob, blue, red;
  };
  auto& p = panel();
  // One unit is 24 wide. The knob starts at 2460 and is cut to multiples of 15: for 1, 2460 + 24 =
  // 2484 becomes 2475. The arrows start at 2670 and are not cut: 2694. Each marker stops 6000
  // after its start, so 280 gives 8670 instead of 9390.
  for (auto c : {Case{0, 0, 0, 2460, 2670, 2670}, Case{250, 0, 0, 8460, 8670, 8670}, Case{1, 0, 0, 2475, 2694, 2694},
                 Case{200, -10, 10, 7260, 7230, 7710}, Case{300, -20, 0, 8460, 8670, 8670},
                 Case{-20, 0, 30, 2460, 2670, 2910}}) {
    SCOPED_TRACE(std::to_string(c.s1) + " " + std::to_string(c.s2) + " " + std::to_string(c.s3));
    values(p, 2, c.s1, c.s2, c.s3);
    p.ZeichnenPfeile();
    EXPECT_FLOAT_EQ(p.Knopf(2).Left(), c.knob);
    EXPECT_FLOAT_EQ(p.Blau(2).Left(), c.blue);
    EXPECT_FLOAT_EQ(p.Rot(2).Left(), c.red);
  }
  EXPECT_THAT(reporter->reports, IsEmpty());
}

TEST_F(Markers, ScaleWithTheResolution) {
  auto& p = panel(1024);
  values(p, 1, 0, 0, 250);
  p.ZeichnenPfeile();
  // 0.8 * 2460 = 1968 is the knob's left end (the cut to pixels would give 1965).
  EXPECT_FLOAT_EQ(p.Knopf(1).Left(), 1968);
  // The arrows scale by 0.8 too: 0.8 * 2670 = 2136, and at full scale 0.8 * 8670 = 6936.
  EXPECT_FLOAT_EQ(p.Blau(1).Left(), 2136);
  EXPECT_FLOAT_EQ(p.Rot(1).Left(), 6936);
}

TEST_F(Markers, ValuesFarBeyondTheScalePinEveryMarkerAtItsEnd) {
  // 2670 + 2000 * 24 would leave 16 bits: such values still pin the markers, with no report.
  struct Case {
    double s1, s2, s3;
    float knob, blue, red;
  };
  auto& p = panel();
  // 1255 is an edge: the knob's 2460 + 30120 = 32580 still fits in 16 bits, the arrows' 32790 does
  // not. 40000 does not even fit as a value. In the last case each marker is limited on its own.
  for (auto c : {Case{1255, 0, 0, 8460, 8670, 8670}, Case{2000, -10, 10, 8460, 8670, 8670},
                 Case{40000, 0, 0, 8460, 8670, 8670}, Case{-40000, 0, 0, 2460, 2670, 2670},
                 Case{200, -5000, 5000, 7260, 2670, 8670}}) {
    SCOPED_TRACE(std::to_string(c.s1));
    values(p, 3, c.s1, c.s2, c.s3);
    p.ZeichnenPfeile();
    EXPECT_FLOAT_EQ(p.Knopf(3).Left(), c.knob);
    EXPECT_FLOAT_EQ(p.Blau(3).Left(), c.blue);
    EXPECT_FLOAT_EQ(p.Rot(3).Left(), c.red);
  }
  EXPECT_THAT(reporter->reports, IsEmpty());
}

TEST_F(Markers, AnEmptyOrNullInputIsReportedPerMarker) {
  auto& p = panel();
  for (int z = 1; z <= 6; ++z) values(p, z, 100, 0, 0);
  // Only the red arrow of zone 5 needs this input, so there is one report, and the zone's other
  // markers and zone 6 are still placed.
  p.SollWert(Tavrel::slotOf(5, 3)).Value(Variant::null());
  p.ZeichnenPfeile();
  EXPECT_THAT(reportedProcedures(), ElementsAre("ZeichnenPfeile"));
  EXPECT_FLOAT_EQ(p.Blau(5).Left(), 2670 + 2400);
  EXPECT_FLOAT_EQ(p.Knopf(5).Left(), 2460 + 2400);
  EXPECT_FLOAT_EQ(p.Knopf(6).Left(), 2460 + 2400);
}

}  // namespace
}  // namespace tavrel
