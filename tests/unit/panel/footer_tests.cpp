// Footer locking and the footer keys' actions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.h"

namespace tavrel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives the footer in two ways: by locking and unlocking it directly, and by sending key clicks
// to a displayed panel. The first group starts with all eleven keys disabled, so whatever is
// enabled afterwards comes from the unlock or from the test itself. Locking stores the key colours
// in the panel and unlocking copies them back, which makes the two calls a pair. The second group
// watches the page number, the change flags and the variable log to see what a click did. Page,
// access level and machine count together decide which keys are available.
class Footer : public testing_support::PanelTest {
 protected:
  // A constructed panel whose footer keys are all disabled, keys 1, 3 and 10 configured.
  Tavrel& panel(int16_t level, int16_t machines = 1) {
    machine(1, "E1", level, 1280, machines);
    auto& p = create();
    for (int k : {1, 3, 10}) p.TastenStatus(k).Vorhanden = true;
    for (int k = 1; k <= 11; ++k) p.Fußzeile.Aktiv(k, false);
    return p;
  }
  static std::vector<int> enabled(const Tavrel& p) {
    std::vector<int> keys;
    for (int k = 1; k <= 11; ++k)
      if (p.Fußzeile.Aktiv(k)) keys.push_back(k);
    return keys;
  }
};

TEST_F(Footer, UnlockEnablesByEachKeysRule) {
  struct Case {
    const char* name;
    int page;
    int16_t level;
    int16_t machines;
    std::vector<int> keys;
  };
  // Keys 1, 3 and 10 come from the fixture's configuration and 11 needs none. Key 4 appears at
  // level 5 but not at 4, key 5 from page 2 on, key 6 before page 4, and key 9 with two machines.
  // Keys 2, 7 and 8 are not configured and stay off.
  for (const auto& c : {Case{"page 1, level 3, one machine", 1, 3, 1, {1, 3, 6, 10, 11}},
                        Case{"page 2, level 5, two machines", 2, 5, 2, {1, 3, 4, 5, 6, 9, 10, 11}},
                        Case{"page 4, level 4, one machine", 4, 4, 1, {1, 3, 5, 10, 11}}}) {
    SCOPED_TRACE(c.name);
    auto& p = panel(c.level, c.machines);
    p.Seite = static_cast<uint8_t>(c.page);
    p.FußzeileFreigabe(true);
    EXPECT_EQ(enabled(p), c.keys);
  }
  EXPECT_THAT(reporter->reports, IsEmpty());
}

// Unlocking only adds keys. Both keys are switched on by hand against their rules, so a version
// that assigned the result of the rule to each key would turn them off.
TEST_F(Footer, UnlockNeverDisables) {
  auto& p = panel(3);
  p.Fußzeile.Aktiv(5, true);  // page 1: key 5's rule does not hold
  p.Fußzeile.Aktiv(8, true);  // not configured
  p.FußzeileFreigabe(true);
  EXPECT_TRUE(p.Fußzeile.Aktiv(5));
  EXPECT_TRUE(p.Fußzeile.Aktiv(8));
}

// With a readable count of one machine, key 9 stays disabled. When the count cannot be read the
// key is enabled instead, and the failure is reported once under the unlocking procedure.
TEST_F(Footer, UnreadableMachineCountEnablesTheMachineKey) {
  auto& p = panel(3);
  vars->unset(fakes::var::Anzahl);
  p.FußzeileFreigabe(true);
  EXPECT_TRUE(p.Fußzeile.Aktiv(9));
  EXPECT_THAT(reportedProcedures(), ElementsAre("FußzeileFreigabe"));
}

TEST_F(Footer, LockGreysAndDisablesEverythingAndUnlockGivesTheColoursBack) {
  auto& p = panel(5);
  // Enabling all keys first is what makes the empty list after the lock meaningful, since the
  // fixture starts with them disabled.
  for (int k = 1; k <= 11; ++k) p.Fußzeile.Aktiv(k, true);
  p.Fußzeile.Farbe(4, kGruen);
  p.Fußzeile.Farbe(7, 0x123456);
  p.Fußzeile.Farbe(11, 0x00FFFF);
  p.FußzeileFreigabe(false);
  EXPECT_THAT(enabled(p), IsEmpty());
  for (int k = 1; k <= 11; ++k) EXPECT_EQ(p.Fußzeile.Farbe(k), kGrau) << "key " << k;
  // The green that the footer no longer shows is now held by the panel, from where the unlock
  // takes it.
  EXPECT_EQ(p.TastenFarbe(4), kGruen);

  p.FußzeileFreigabe(true);
  EXPECT_EQ(p.Fußzeile.Farbe(4), kGruen);
  EXPECT_EQ(p.Fußzeile.Farbe(7), 0x123456u);
  EXPECT_EQ(p.Fußzeile.Farbe(11), 0x00FFFFu);  // key 11 gets its colour back too
  EXPECT_EQ(p.Fußzeile.Farbe(1), kGrau);
  EXPECT_THAT(reporter->reports, IsEmpty());
}

// Each lock saves what the footer shows at that moment. The first saves green for key 4 and paints
// it grey; the second saves that grey over the green, so the unlock can only give grey back. A
// caller that locks twice in a row loses the colours.
TEST_F(Footer, LockingTwiceSavesGreyOverTheColours) {
  auto& p = panel(5);
  p.Fußzeile.Farbe(4, kGruen);
  p.FußzeileFreigabe(false);
  p.FußzeileFreigabe(false);
  p.FußzeileFreigabe(true);
  for (int k = 1; k <= 11; ++k) EXPECT_EQ(p.Fußzeile.Farbe(k), kGrau) << "key " << k;
}

// Starts from a panel that has been displayed, so page 1 is built and its six zones are loaded
// before the first click.
class FooterKeys : public testing_support::PanelTest {
 protected:
  Tavrel& shown(int16_t level = 3) {
    standardInstallation(level);
    return show();
  }
};

TEST_F(FooterKeys, KeyFourTogglesLimitEntryModeAtServiceLevelOnly) {
  auto& p = shown(5);
  p.Fußzeile_TasteClick(4);
  EXPECT_TRUE(p.EingabeAktiv);
  EXPECT_EQ(p.Fußzeile.Farbe(4), kGruen);
  p.Fußzeile_TasteClick(4);
  EXPECT_FALSE(p.EingabeAktiv);
  EXPECT_EQ(p.Fußzeile.Farbe(4), kGrau);

  // Level 4 is the nearest level below the one that works, so it fixes the boundary at 5.
  auto& q = shown(4);
  q.Fußzeile_TasteClick(4);
  EXPECT_FALSE(q.EingabeAktiv);
  EXPECT_EQ(q.Fußzeile.Farbe(4), kGrau);
}

// Each case sets exactly one of the three blockers, at the level where the key would otherwise
// work. A handler that dropped one of the conditions would fail in the case named after it.
TEST_F(FooterKeys, KeyFourIsIgnoredWhileAnEditorIsOpenOrAChangeIsPending) {
  struct Case {
    const char* name;
    bool mask, entry, pending;
  };
  for (auto c : {Case{"input mask open", true, false, false}, Case{"limit entry open", false, true, false},
                 Case{"change pending", false, false, true}}) {
    SCOPED_TRACE(c.name);
    auto& p = shown(5);
    p.Eingabemaske.Offen(c.mask);
    p.IniEingabe.Offen(c.entry);
    p.AenderungAktiv = c.pending;
    p.Fußzeile_TasteClick(4);
    EXPECT_FALSE(p.EingabeAktiv);
    EXPECT_EQ(p.Fußzeile.Farbe(4), kGrau);
  }
}

TEST_F(FooterKeys, PageKeysStayWithinTheFourPages) {
  struct Case {
    int page;
    int16_t key;
    int expected;
    bool rebuilt;
  };
  for (auto c : {Case{1, 5, 1, false}, Case{1, 6, 2, true}, Case{2, 5, 1, true}, Case{2, 6, 3, true}, Case{3, 6, 4, true},
                 Case{4, 5, 3, true}, Case{4, 6, 4, false}}) {
    SCOPED_TRACE("page " + std::to_string(c.page) + ", key " + std::to_string(c.key));
    auto& p = shown();
    // Assigning the page does not rebuild anything. The log is cleared afterwards, so the reads
    // counted below come from the click.
    p.Seite = static_cast<uint8_t>(c.page);
    vars->clearLog();
    p.Fußzeile_TasteClick(c.key);
    EXPECT_EQ(p.Seite, c.expected);
    // A page change rebuilds the page, reading its six set-point arrays.
    EXPECT_EQ(vars->reads().size() >= 6, c.rebuilt);
    if (c.rebuilt) {
      // A page holds six zones, so page 4 begins with zone (4 - 1) * 6 + 1 = 19. Seeing that array
      // first shows that the page number was changed before the values were read.
      EXPECT_EQ(vars->readNames().front(), setVar((c.expected - 1) * 6 + 1));
    }
  }
  EXPECT_THAT(reporter->reports, IsEmpty());
}

TEST_F(FooterKeys, KeySixOnPageThreeLeavesItDisabledAndEmpty) {
  auto& p = shown();
  p.Seite = 3;
  p.Fußzeile_TasteClick(6);
  EXPECT_EQ(p.Seite, 4);
  EXPECT_FALSE(p.Fußzeile.Aktiv(6));
  EXPECT_EQ(p.Fußzeile.Grafik(6), "standard\\empty_1280.gif");
}

TEST_F(FooterKeys, AcceptWritesOnlyWhenSomethingChanged) {
  auto& p = shown();
  // A pending change without altered values: accepting ends the change but writes nothing.
  p.AenderungAktiv = true;
  p.WerteGeaendert = false;
  vars->clearLog();
  p.Fußzeile_TasteClick(10);
  EXPECT_FALSE(p.AenderungAktiv);
  EXPECT_THAT(vars->writes(), IsEmpty());

  p.AenderungAktiv = true;
  p.WerteGeaendert = true;
  p.SollWert(1).Value(Variant(static_cast<int16_t>(180)));
  p.Fußzeile_TasteClick(10);
  EXPECT_FALSE(p.AenderungAktiv);
  EXPECT_FALSE(p.WerteGeaendert);
  // The changed zone and the change marker.
  EXPECT_THAT(vars->writtenNames(), ElementsAre(setVar(1), marker()));
  EXPECT_EQ(vars->value(setVar(1)).at(0), Variant(static_cast<int16_t>(180)));
}

// The pending flag alone decides. With only WerteGeaendert set, the click makes no runtime call
// and leaves that flag standing; with AenderungAktiv set, the typed 180 is replaced by the stored
// 201 and both flags are cleared.
TEST_F(FooterKeys, DiscardReadsBackOnlyWhileAChangeIsPending) {
  auto& p = shown();
  p.SollWert(1).Value(Variant(static_cast<int16_t>(180)));
  p.AenderungAktiv = false;
  p.WerteGeaendert = true;
  vars->clearLog();
  p.Fußzeile_TasteClick(11);
  EXPECT_THAT(vars->calls(), IsEmpty());
  EXPECT_TRUE(p.WerteGeaendert);

  p.AenderungAktiv = true;
  p.Fußzeile_TasteClick(11);
  EXPECT_FALSE(p.AenderungAktiv);
  EXPECT_FALSE(p.WerteGeaendert);
  EXPECT_EQ(p.SollWert(1).Value(), Variant(static_cast<int16_t>(201)));
  EXPECT_THAT(vars->writes(), IsEmpty());
}

TEST_F(FooterKeys, OtherKeysDoNothing) {
  auto& p = shown(5);
  vars->clearLog();
  // Level 5 rules out that a key is ignored merely for want of access. The last three numbers lie
  // outside the keys 1 to 11 and must be ignored as well.
  for (int16_t k : {1, 2, 3, 7, 8, 9, 0, 12, -1}) p.Fußzeile_TasteClick(k);
  EXPECT_THAT(vars->calls(), IsEmpty());
  EXPECT_EQ(p.Seite, 1);
  EXPECT_FALSE(p.EingabeAktiv);
  EXPECT_THAT(reporter->reports, IsEmpty());
}

// The event checks whether the key is enabled; the handler called directly in the tests above is
// not stopped by that. The second click is therefore dropped before it reaches the handler, and
// the page stays at 2.
TEST_F(FooterKeys, ClicksArriveThroughTheFooterEventForEnabledKeysOnly) {
  auto& p = shown();
  p.Fußzeile.click(6);  // enabled on page 1
  EXPECT_EQ(p.Seite, 2);
  p.Fußzeile.Aktiv(6, false);
  p.Fußzeile.click(6);
  EXPECT_EQ(p.Seite, 2);
}

}  // namespace
}  // namespace tavrel
