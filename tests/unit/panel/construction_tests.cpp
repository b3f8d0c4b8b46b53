// Construction, layout, resize and the design-time settings of the panel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/PanelFixture.h"

namespace tavrel {
namespace {

using fakes::PanelFixture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace var = fakes::var;

// Builds a panel against faked runtime variables, path service, pictures and error reporter, then
// reads back what construction and the design-time settings left in it. machine() stages the
// runtime values and has to run before create(), because construction reads them itself. The later
// tests follow one geometry from the design size of 19200 by 15360 down to the smaller
// resolutions, where positions are cut to whole pixels of 15 units. The Design group builds with
// make() and stages no machine, so it checks values that do not depend on one. The scale factors
// are global, so they describe the panel created last.
class Construction : public PanelFixture {};

// The log holds reads and writes in one sequence, so the exact match also fails on an additional
// or a repeated call. The order matters for the data too: the designation read uses the machine
// number that the read before it delivered, here 2.
TEST_F(Construction, ReadsIdentityInOrderAndSetsTheStartState) {
  machine(2, "XY", 4);
  // Zero has to be staged to get a locked panel. The next test leaves the permission as the
  // fixture sets it and gets BedienFreigabe true.
  paths->permission = 0;
  auto& p = create();

  std::vector<std::string> calls;
  for (const auto& c : vars->calls()) calls.push_back((c.kind == fakes::VarCall::Write ? "write " : "read ") + c.name);
  EXPECT_THAT(calls, ElementsAre("write " + var::OcxName, "read " + var::Maschine, "read " + var::Bez(2),
                                 "read " + var::Passwort, "read " + var::Aufloesung, "read " + var::Arabisch));
  EXPECT_EQ(vars->value(var::OcxName), Variant("Tavrel"));
  EXPECT_EQ(p.OcxName, "Tavrel");
  EXPECT_EQ(p.Maschine, 2);
  EXPECT_EQ(p.MaschinenBez, "XY");
  EXPECT_EQ(p.ZugriffsStufe, 4);
  EXPECT_FALSE(p.BedienFreigabe);
  EXPECT_EQ(p.Seite, 1);
  EXPECT_FALSE(p.WerteGeaendert);
  EXPECT_FALSE(p.EingabeAktiv);
  EXPECT_FALSE(p.AenderungAktiv);
  for (int n = 1; n <= 11; ++n) EXPECT_EQ(p.TastenFarbe(n), kGrau) << "key " << n;
  EXPECT_FALSE(p.Eingabemaske.Offen());
  EXPECT_FALSE(p.Eingabemaske.Visible());
  EXPECT_FALSE(p.IniEingabe.Offen());
  EXPECT_FALSE(p.IniEingabe.Visible());
  // Nothing is loaded and the refresh does not run before first display.
  EXPECT_FALSE(p.Timer.Enabled());
  // With no picture requested so far, a picture that cannot be loaded has no way to disturb
  // construction.
  EXPECT_THAT(pictures->loads, IsEmpty());
  EXPECT_THAT(reporter->reports, IsEmpty());
}

TEST_F(Construction, PermissionComesFromThePathService) {
  machine(1, "E1", 3);
  EXPECT_TRUE(create().BedienFreigabe);
}

// The failed read leaves machine number 0, and that number is then used to build the name of the
// designation variable, so Bez(0) needs a value or a second report would appear. The access level
// 3 and the full width show that the steps after the failure still ran.
TEST_F(Construction, UnreadableMachineFallsBackToMachineZeroAndGoesOn) {
  machine(1, "E1", 3);
  vars->unset(var::Maschine);
  vars->set(var::Bez(0), Variant("M0"));
  auto& p = create();
  EXPECT_EQ(p.Maschine, 0);
  EXPECT_EQ(p.MaschinenBez, "M0");
  EXPECT_THAT(reportedProcedures(), ElementsAre("UserControl_Initialize"));
  EXPECT_EQ(p.UserControl.Width(), 19200);
  EXPECT_EQ(p.ZugriffsStufe, 3);
}

// Fail each runtime call of construction in turn: exactly one report per failure (or one
// from the geometry service for its own reads), and the panel is still laid out.
TEST_F(Construction, EveryFailingRuntimeCallIsReportedOnceAndConstructionGoesOn) {
  // The six values of n match the six calls of the identity test: 1 writes the name, 2 reads the
  // machine, 3 the designation, 4 the password level, 5 the resolution and 6 the Arabic switch. A
  // call added to construction moves these numbers and the boundary between the two reporting
  // procedures.
  for (int n = 1; n <= 6; ++n) {
    SCOPED_TRACE("failing call " + std::to_string(n));
    // Reports and injected failures live in the fixture and outlast a single panel, so both are
    // cleared before the next call number is armed. Otherwise the count of one below would include
    // the previous round.
    reporter->reports.clear();
    vars->clearFailures();
    machine(1, "E1", 3);
    vars->set(var::Bez(0), Variant("M0"));  // where a failed machine read leads
    // Arming comes after the values are staged and directly before create(), so that n counts from
    // the first call of construction.
    vars->failCall(n);
    auto& p = create();
    // This has to be an ASSERT, since the next line indexes the first report and an empty list
    // would be read out of bounds.
    ASSERT_EQ(reporter->reports.size(), 1u);
    EXPECT_EQ(reporter->reports[0].procedure, n <= 4 ? "UserControl_Initialize" : "HoleAufloesung");
    EXPECT_EQ(p.Seite, 1);
    EXPECT_EQ(p.UserControl.Height(), 15360);
    // The height spans the three zone rows: the last starts at 9990 and is 3600 high, so 9990 +
    // 3600 - 2310 = 11280. A wrong layout after a failed resolution read would show here.
    EXPECT_EQ(p.Feld(1).Height(), 11280);
  }
}

// One expected outcome per horizontal pixel count. Each factor is the panel size divided by the
// design size, for example 11520 / 15360 = 0.75 and 9000 / 15360 = 0.5859375. The two factors
// differ below 1280, so a mix-up of the axes is noticed.
struct Resolution {
  int16_t pixels;
  float width, height, faktorX, faktorY;
};

TEST_F(Construction, PanelSizeFollowsTheResolution) {
  for (auto r : {Resolution{1280, 19200, 15360, 1, 1}, Resolution{1024, 15360, 11520, 0.8f, 0.75f},
                 Resolution{800, 12000, 9000, 0.625f, 0.5859375f}}) {
    SCOPED_TRACE(std::to_string(r.pixels));
    machine(1, "E1", 3, r.pixels);
    auto& p = create();
    EXPECT_FLOAT_EQ(MGlobal::FaktorX, r.faktorX);
    EXPECT_FLOAT_EQ(MGlobal::FaktorY, r.faktorY);
    EXPECT_FLOAT_EQ(p.UserControl.Width(), r.width);
    EXPECT_FLOAT_EQ(p.UserControl.Height(), r.height);
    // Top and height of the footer add up to the design height, 13740 + 1620 = 15360, so the
    // footer keeps touching the lower edge at each of the three resolutions.
    EXPECT_FLOAT_EQ(p.Fußzeile.Top(), 13740 * r.faktorY);
    EXPECT_FLOAT_EQ(p.Fußzeile.Height(), 1620 * r.faktorY);
    EXPECT_FLOAT_EQ(p.Fußzeile.Width(), r.width);
    EXPECT_FLOAT_EQ(p.Header.Height(), 1560 * r.faktorY);
    EXPECT_FLOAT_EQ(p.Header.Width(), r.width);
  }
}

TEST_F(Construction, AtTheDesignResolutionEveryDesignCoordinateStays) {
  machine(1, "E1", 3, 1280);
  auto& p = create();
  EXPECT_THAT(reporter->reports, IsEmpty());
  // Flattens a control to left, top, width and height, in that order, so that one matcher checks
  // all four and a failure prints them together.
  auto box = [](const vb::Control& c) { return std::vector<float>{c.Left(), c.Top(), c.Width(), c.Height()}; };
  EXPECT_THAT(box(p.Heizung(1)), ElementsAre(135, 2310, 9300, 3600));
  EXPECT_THAT(box(p.Heizung(2)), ElementsAre(9765, 2310, 9300, 3600));
  EXPECT_THAT(box(p.Heizung(5)), ElementsAre(135, 9990, 9300, 3600));
  EXPECT_THAT(box(p.Heizung(6)), ElementsAre(9765, 9990, 9300, 3600));
  EXPECT_THAT(box(p.Überschrift), ElementsAre(-15, 1560, 19200, 675));
  EXPECT_THAT(box(p.Knopf(3)), ElementsAre(2460, 1980, 585, 585));
  EXPECT_THAT(box(p.Balken(4)), ElementsAre(2760, 1520, 15, 465));
  EXPECT_THAT(box(p.SollWert(Tavrel::slotOf(2, 1))), ElementsAre(1370, 2010, 1005, 525));
  EXPECT_THAT(box(p.SollWert(Tavrel::slotOf(2, 4))), ElementsAre(4725, 2880, 1005, 525));
  EXPECT_THAT(box(p.BeschreibungSoll(Tavrel::slotOf(6, 3))), ElementsAre(2130, 2880, 900, 525));
  // Both editors start at 19000, which is 200 short of the right edge at 19200, so most of their
  // width lies outside the panel. They are also closed and invisible after construction.
  EXPECT_THAT(box(p.Eingabemaske), ElementsAre(19000, 2235, 4200, 9315));
  EXPECT_THAT(box(p.IniEingabe), ElementsAre(19000, 2235, 7530, 4920));
  EXPECT_FLOAT_EQ(p.SollWert(1).Font().Size, 15.75f);
  // The frame lines: the vertical one between the columns, two under each of rows 1 and 2.
  EXPECT_THAT(box(p.Feld(1)), ElementsAre(9540, 2310, 120, 11280));
  // The frames are derived from their neighbours. This one starts at the left column's 135 and
  // lies 30 below row 1, 2310 + 3600 + 30 = 5940. Its width 9540 - 135 + 30 = 9435 makes it reach
  // 30 into the vertical frame.
  EXPECT_THAT(box(p.Feld(2)), ElementsAre(135, 5940, 9435, 120));
  EXPECT_THAT(box(p.Feld(3)), ElementsAre(9630, 5940, 9435, 120));
  EXPECT_THAT(box(p.Feld(4)), ElementsAre(135, 9780, 9435, 120));
  EXPECT_THAT(box(p.Feld(5)), ElementsAre(9630, 9780, 9435, 120));
}

TEST_F(Construction, At1024TheLayoutIsScaledToWholePixelsAndTheFramesFollowIt) {
  machine(1, "E1", 3, 1024);
  auto& p = create();
  EXPECT_THAT(reporter->reports, IsEmpty());
  // 9765 * 0.8 = 7812 -> 520 whole pixels; 2310 * 0.75 = 1732.5 -> 115 pixels.
  EXPECT_FLOAT_EQ(p.Heizung(2).Left(), 7800);
  EXPECT_FLOAT_EQ(p.Heizung(1).Top(), 1725);
  // Positions are cut down, not rounded: 9990 * 0.75 = 7492.5 is 499.5 pixels, and 499 * 15 =
  // 7485.
  EXPECT_FLOAT_EQ(p.Heizung(6).Top(), 7485);
  EXPECT_FLOAT_EQ(p.Heizung(1).Height(), 2700);
  // The vertical frame keeps its fraction of a pixel: 7680 - 48 = 7632 is 508.8 pixels. Its top
  // and height, in contrast, come from the zones that were already cut, so the zones must be
  // placed before the frames.
  EXPECT_FLOAT_EQ(p.Feld(1).Left(), 9600 * 0.8f - 60 * 0.8f);
  EXPECT_FLOAT_EQ(p.Feld(1).Top(), 1725);
  EXPECT_FLOAT_EQ(p.Feld(1).Height(), 7485 + 2700 - 1725);
  EXPECT_FLOAT_EQ(p.Feld(2).Top(), 1725 + 2700 + 30);
  // The 105 is the scaled left edge of zone 1: 135 * 0.8 = 108, cut to 7 pixels. The overlap of 30
  // is not scaled, which gives 7632 - 105 + 30 = 7557.
  EXPECT_FLOAT_EQ(p.Feld(2).Width(), p.Feld(1).Left() - 105 + 30);
  EXPECT_FLOAT_EQ(p.Feld(3).Left(), p.Feld(1).Left() + p.Feld(1).Width() - 30);
  EXPECT_FLOAT_EQ(p.Feld(3).Height(), 120 * 0.75f);
}

TEST_F(Construction, At800FontsAreScaledWithTheMinimum) {
  machine(1, "E1", 3, 800);
  auto& p = create();
  // 15.75 * 0.5859375 = 9.2; language texts get a font class instead of a size.
  EXPECT_FLOAT_EQ(p.SollWert(1).Font().Size, 9);
  EXPECT_EQ(p.Beschreibung(1).FontClass(), "15LSU");
  EXPECT_EQ(p.BeschreibungSoll(1).FontClass(), "10LSU");
  EXPECT_EQ(p.Überschrift.FontClass(), "15LSU");
  EXPECT_FLOAT_EQ(p.IstWert(1).Font().Size, 10);
}

TEST_F(Construction, ResizeRestoresTheScaledDesignSize) {
  machine(1, "E1", 3, 1024);
  auto& p = create();
  p.UserControl.Width(5000);
  p.UserControl.Height(4000);
  p.UserControl_Resize();
  EXPECT_FLOAT_EQ(p.UserControl.Width(), 15360);
  EXPECT_FLOAT_EQ(p.UserControl.Height(), 11520);
  // The host reaches the handler through the surface's resize event.
  p.UserControl.Width(1);
  ASSERT_TRUE(p.UserControl.Resize);
  p.UserControl.Resize();
  EXPECT_FLOAT_EQ(p.UserControl.Width(), 15360);
  EXPECT_THAT(reporter->reports, IsEmpty());
}

class Design : public PanelFixture {};

TEST_F(Design, SetPointInputsAreBoundDownTheZonesInThrees) {
  auto& p = make();
  struct Case {
    int slot;
    const char* binding;
  };
  // Slots run in groups of six, and three groups share a block. Slot 30 is 4 * 6 + 6, the sixth
  // place of the fifth group: the fifth group is the second of the second block, which gives i2,
  // and the second block puts a 1 before the place, which gives _16. Slot 9 is the third place of
  // the second group, hence i2_03.
  for (auto c : {Case{1, "Ch-1.intern_v<.i1_01>"}, Case{7, "Ch-1.intern_v<.i2_01>"}, Case{13, "Ch-1.intern_v<.i3_01>"},
                 Case{19, "Ch-1.intern_v<.i1_11>"}, Case{25, "Ch-1.intern_v<.i2_11>"}, Case{31, "Ch-1.intern_v<.i3_11>"},
                 Case{30, "Ch-1.intern_v<.i2_16>"}, Case{9, "Ch-1.intern_v<.i2_03>"}, Case{36, "Ch-1.intern_v<.i3_16>"}}) {
    SCOPED_TRACE("slot " + std::to_string(c.slot));
    EXPECT_EQ(p.SollWert(c.slot).VarName(), c.binding);
  }
}

TEST_F(Design, FontsTextsAndLimitTexts) {
  auto& p = make();
  // Comparing floats with == works here because 26.25, 15.75 and 18 have exact binary forms.
  auto lucida = [](const vb::FontControl& c, float size) {
    return c.Font().Name == "Lucida Sans Unicode" && c.Font().Bold && c.Font().Size == size;
  };
  EXPECT_TRUE(lucida(p.Überschrift, 26.25f));
  EXPECT_EQ(p.Überschrift.DesignText(), "Überschrift");
  const char* captions[] = {"Soll", "Min", "Max", "P", "I", "D"};
  for (int z = 1; z <= 6; ++z) {
    SCOPED_TRACE("zone " + std::to_string(z));
    EXPECT_TRUE(lucida(p.Beschreibung(z), 26.25f));
    EXPECT_EQ(p.Beschreibung(z).DesignText(), "Überschrift");
    EXPECT_TRUE(lucida(p.BeschreibungIst(z), 18));
    EXPECT_EQ(p.BeschreibungIst(z).DesignText(), "Ist");
    EXPECT_TRUE(lucida(p.Zustand(z), 18));
    EXPECT_EQ(p.Zustand(z).DesignText(), "");
    EXPECT_TRUE(lucida(p.Fehler(z), 18));
    EXPECT_EQ(p.Fehler(z).DesignText(), "Fehler");
    EXPECT_EQ(p.IstWert(z).Caption(), "000");
    EXPECT_EQ(p.Y(z).Caption(), "000");
    EXPECT_EQ(p.BeschreibungY(z).Caption(), "Y:");
    for (int s = 1; s <= 6; ++s) {
      int slot = Tavrel::slotOf(z, s);
      EXPECT_TRUE(lucida(p.SollWert(slot), 15.75f));
      EXPECT_TRUE(lucida(p.BeschreibungSoll(slot), 18));
      EXPECT_EQ(p.BeschreibungSoll(slot).DesignText(), captions[s - 1]);
      // Slot 3 carries limits of its own, -99 to 0, and is checked after the loop.
      if (slot != 3) {
        EXPECT_EQ(p.SollWert(slot).UpperLimitText(), "100");
        EXPECT_EQ(p.SollWert(slot).LowerLimitText(), "0");
      }
    }
  }
  EXPECT_EQ(p.SollWert(3).UpperLimitText(), "0");
  EXPECT_EQ(p.SollWert(3).LowerLimitText(), "-99");
}

TEST_F(Design, FrameEdgesLimitEntrySwitchesAndTimer) {
  auto& p = make();
  // The order is left, right, top, bottom. Frames 2 to 5 have their open side where they run into
  // the vertical frame 1, so no edge is drawn across the joint.
  auto edges = [&](int i) {
    const auto& f = p.Feld(i);
    return std::vector<bool>{f.links, f.rechts, f.oben, f.unten};
  };
  EXPECT_THAT(edges(1), ElementsAre(true, true, true, true));
  EXPECT_THAT(edges(2), ElementsAre(true, false, true, true));
  EXPECT_THAT(edges(3), ElementsAre(false, true, true, true));
  EXPECT_THAT(edges(4), ElementsAre(true, false, true, true));
  EXPECT_THAT(edges(5), ElementsAre(false, true, true, true));
  EXPECT_TRUE(p.IniEingabe.passwort);
  EXPECT_TRUE(p.IniEingabe.grenzen);
  EXPECT_EQ(p.Timer.Interval(), 1000);
  EXPECT_FALSE(p.Timer.Enabled());
  // The zones stay hidden until first display has built page 1.
  for (int z = 1; z <= 6; ++z) EXPECT_FALSE(p.Heizung(z).Visible());
}

}  // namespace
}  // namespace tavrel
