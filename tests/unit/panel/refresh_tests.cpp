// The cyclic refresh: states, faults, actual values, bars and their colours.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.h"

namespace tavrel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class Refresh : public testing_support::PanelTest {
 protected:
  Tavrel& panelAt(int16_t resolution = 1280) {
    standardMachine();
    vars->set(fakes::var::Aufloesung, Variant(resolution));
    return create();
  }
  // Live values of zone a: fault, state, -, -, actual, output.
  void live(int a, Variant fault, Variant state, Variant actual, Variant output = Variant(static_cast<int16_t>(40))) {
    Variant zero(static_cast<int16_t>(0));
    vars->set(liveVar(a), array({fault, state, zero, zero, actual, output}));
  }
  void setPoints(Tavrel& p, int z, Variant s1, Variant s2, Variant s3) {
    p.SollWert(Tavrel::slotOf(z, 1)).Value(s1);
    p.SollWert(Tavrel::slotOf(z, 2)).Value(s2);
    p.SollWert(Tavrel::slotOf(z, 3)).Value(s3);
  }
  static Variant i16(int v) { return Variant(static_cast<int16_t>(v)); }
};

TEST_F(Refresh, BarColourByTolerance) {
  auto& p = panelAt();
  struct Case {
    double actual;
    uint32_t colour;
  };
  for (auto c : {Case{190, kBlau}, Case{190.5, kGruen}, Case{209.9, kGruen}, Case{210, kRot}, Case{150, kBlau},
                 Case{240, kRot}}) {
    SCOPED_TRACE(c.actual);
    setPoints(p, 1, i16(200), i16(-10), i16(10));
    live(1, i16(0), i16(1), Variant(c.actual));
    p.Timer_Timer();
    EXPECT_EQ(p.Balken(1).FillColor(), c.colour);
    EXPECT_EQ(p.Balken(1).BorderColor(), c.colour);
    EXPECT_TRUE(p.Balken(1).Visible());
  }
  EXPECT_THAT(reporter->reports, IsEmpty());
}

TEST_F(Refresh, OverlappingTolerancesFavourBlue) {
  auto& p = panelAt();
  setPoints(p, 2, i16(200), i16(5), i16(-5));  // lower bound 205 above upper bound 195
  live(2, i16(0), i16(1), i16(200));
  p.Timer_Timer();
  EXPECT_EQ(p.Balken(2).FillColor(), kBlau);
}

TEST_F(Refresh, BarWidthIsScaledAndClamped) {
  struct Case {
    int16_t resolution;
    double actual;
    float width;
  };
  for (auto c : {Case{1280, 125, 3000}, Case{1280, 250, 6000}, Case{1280, 300, 6000}, Case{1280, 0.5, 12},
                 Case{1024, 125, 2400}, Case{1024, 400, 4800}}) {
    SCOPED_TRACE(std::to_string(c.resolution) + " / " + std::to_string(c.actual));
    auto& p = panelAt(c.resolution);
    live(3, i16(0), i16(1), Variant(c.actual));
    p.Timer_Timer();
    EXPECT_FLOAT_EQ(p.Balken(3).Width(), c.width);
    EXPECT_NEAR(p.AltWerte(3), c.width, 1e-3);
  }
}

TEST_F(Refresh, EqualValuesSetTheWidthOnceButTheColoursEveryTick) {
  auto& p = panelAt();
  setPoints(p, 1, i16(200), i16(-10), i16(10));
  live(1, i16(0), i16(1), i16(125));
  p.Timer_Timer();
  ASSERT_FLOAT_EQ(p.Balken(1).Width(), 3000);
  // Something else moved the bar and recoloured it: the second tick with the same value
  // leaves the width alone and sets the colour again.
  p.Balken(1).Width(1234);
  p.Balken(1).FillColor(0x123456);
  p.Balken(1).Visible(false);
  p.Timer_Timer();
  EXPECT_FLOAT_EQ(p.Balken(1).Width(), 1234);
  EXPECT_EQ(p.Balken(1).FillColor(), kBlau);
  EXPECT_TRUE(p.Balken(1).Visible());
  // A new value sets the width again.
  live(1, i16(0), i16(1), i16(250));
  p.Timer_Timer();
  EXPECT_FLOAT_EQ(p.Balken(1).Width(), 6000);
}

TEST_F(Refresh, ZeroOrNegativeActualHidesTheBarAndKeepsItsLook) {
  auto& p = panelAt();
  live(4, i16(0), i16(1), i16(100));
  p.Timer_Timer();
  const uint32_t colour = p.Balken(4).FillColor();
  for (int actual : {0, -5}) {
    SCOPED_TRACE(actual);
    live(4, i16(0), i16(1), i16(actual));
    p.Timer_Timer();
    EXPECT_FALSE(p.Balken(4).Visible());
    EXPECT_EQ(p.IstWert(4).Caption(), std::to_string(actual));
    EXPECT_FLOAT_EQ(p.Balken(4).Width(), 2400);
    EXPECT_DOUBLE_EQ(p.AltWerte(4), 2400);
    EXPECT_EQ(p.Balken(4).FillColor(), colour);
  }
}

TEST_F(Refresh, CaptionsShowTheOrdinaryNumberText) {
  auto& p = panelAt();
  live(1, i16(0), i16(1), Variant(190.5), Variant(37.25));
  live(2, i16(0), i16(1), i16(200), i16(100));
  p.Timer_Timer();
  EXPECT_EQ(p.IstWert(1).Caption(), "190.5");
  EXPECT_EQ(p.Y(1).Caption(), "37.25");
  EXPECT_EQ(p.IstWert(2).Caption(), "200");
  EXPECT_EQ(p.Y(2).Caption(), "100");
}

TEST_F(Refresh, StatesAndFaults) {
  auto& p = panelAt();
  live(1, i16(3), i16(2), i16(100));
  p.Timer_Timer();
  EXPECT_EQ(p.Fehler(1).TextRef(), "@Tavrel.22");
  EXPECT_TRUE(p.Fehler(1).Visible());
  EXPECT_EQ(p.Zustand(1).TextRef(), "@Tavrel.12");
  EXPECT_EQ(p.Zustand(1).Color(), kRot);

  live(1, i16(0), i16(1), i16(100));
  p.Timer_Timer();
  EXPECT_FALSE(p.Fehler(1).Visible());
  EXPECT_EQ(p.Zustand(1).TextRef(), "@Tavrel.10");
  EXPECT_EQ(p.Zustand(1).Color(), kGruen);

  live(1, i16(0), i16(0), i16(100));
  p.Timer_Timer();
  EXPECT_EQ(p.Zustand(1).TextRef(), "@Tavrel.11");
  EXPECT_EQ(p.Zustand(1).Color(), kRot);

  // An unknown state leaves the state text alone and hides the fault.
  p.Fehler(1).Visible(true);
  live(1, i16(0), i16(3), i16(100));
  p.Timer_Timer();
  EXPECT_EQ(p.Zustand(1).TextRef(), "@Tavrel.11");
  EXPECT_EQ(p.Zustand(1).Color(), kRot);
  EXPECT_FALSE(p.Fehler(1).Visible());
  EXPECT_THAT(reporter->reports, IsEmpty());
}

TEST_F(Refresh, ServiceViewLeavesTheFaultVisibilityToTheZoneKey) {
  auto& p = panelAt();
  p.ZonenMarke(2) = true;
  p.Fehler(2).Visible(false);
  live(2, i16(1), i16(2), i16(100));
  p.Timer_Timer();
  EXPECT_EQ(p.Fehler(2).TextRef(), "@Tavrel.20");
  EXPECT_FALSE(p.Fehler(2).Visible());

  p.Fehler(2).Visible(true);
  live(2, i16(0), i16(1), i16(100));
  p.Timer_Timer();
  EXPECT_TRUE(p.Fehler(2).Visible());
}

TEST_F(Refresh, ReadsTheLiveValuesOfTheVisiblePage) {
  auto& p = panelAt();
  p.Seite = 3;
  p.Timer_Timer();
  std::vector<std::string> reads = vars->readNames();
  std::vector<std::string> tick(reads.end() - 6, reads.end());
  EXPECT_THAT(tick, ElementsAre(liveVar(13), liveVar(14), liveVar(15), liveVar(16), liveVar(17), liveVar(18)));
}

TEST_F(Refresh, ZoneWhoseReadFailsKeepsItsPreviousDisplay) {
  auto& p = panelAt();
  live(2, i16(0), i16(1), i16(150));
  live(3, i16(0), i16(1), i16(120));
  p.Timer_Timer();
  ASSERT_EQ(p.IstWert(3).Caption(), "120");

  live(2, i16(5), i16(2), i16(99));
  live(3, i16(0), i16(0), i16(130));
  vars->failRead(liveVar(3), fakes::Times::Once);
  p.Timer_Timer();
  EXPECT_THAT(reportedProcedures(), ElementsAre("Timer_Timer"));
  // Zone 3 shows what it showed before, not zone 2's new values.
  EXPECT_EQ(p.IstWert(3).Caption(), "120");
  EXPECT_EQ(p.Zustand(3).TextRef(), "@Tavrel.10");
  EXPECT_FALSE(p.Fehler(3).Visible());
  EXPECT_FLOAT_EQ(p.Balken(3).Width(), 120 * 24);
  // The zones after it are refreshed as usual.
  EXPECT_EQ(p.IstWert(2).Caption(), "99");
  EXPECT_EQ(p.IstWert(4).Caption(), "150");
}

TEST_F(Refresh, ShortArrayFailsStepByStepAndTheNextZoneStillRuns) {
  auto& p = panelAt();
  vars->set(liveVar(1), ints({0, 1}));
  p.Timer_Timer();
  // Each step that needs element 4 or 5 fails and is reported: the caption, the bar test
  // (a failing test enters its branch), the length, the colour test and the output.
  EXPECT_EQ(reportsFrom("Timer_Timer"), 5);
  EXPECT_EQ(reporter->reports.size(), 5u);
  EXPECT_EQ(p.Zustand(1).TextRef(), "@Tavrel.10");
  EXPECT_EQ(p.IstWert(2).Caption(), "150");
}

TEST_F(Refresh, TickBeforeFirstDisplayCopes) {
  // Construction only: the set-point inputs are empty and no page was built.
  auto& p = panelAt();
  p.Timer_Timer();
  EXPECT_THAT(reporter->reports, IsEmpty());
  EXPECT_EQ(p.IstWert(1).Caption(), "150");
  EXPECT_EQ(p.Balken(1).FillColor(), kRot);  // 150 against empty set-points (0 + 0)

  // Without any live values every zone read fails and is reported; nothing else happens.
  for (int a = 1; a <= 6; ++a) vars->unset(liveVar(a));
  p.Timer_Timer();
  EXPECT_EQ(reportsFrom("Timer_Timer"), 6);

  // A panel the host has not even initialised: its timer does not run, a direct call reports.
  reporter->reports.clear();
  auto& fresh = make();
  fresh.Timer.fire();
  EXPECT_THAT(reporter->reports, IsEmpty());
  fresh.Timer_Timer();
  EXPECT_EQ(reportsFrom("Timer_Timer"), 6);
}

}  // namespace
}  // namespace tavrel
