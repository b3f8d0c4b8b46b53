// Several stations on one machine: two panels over one variable service, each accepting,
// discarding and refreshing while the other writes the same set-point arrays.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <tuple>
#include <vector>

#include "platform/basic/Convert.h"
#include "support.h"

namespace tavrel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

Variant i16(int v) { return Variant(static_cast<int16_t>(v)); }

class Stations : public testing_support::PanelTest {
 protected:
  // Station A is the fixture's panel, station B a second panel of the same process; both
  // show page 1 of machine "E1" (zone a holds {200 + a, 10, 20, 1, 2, 3}).
  Stations() { install(); }
  // Level 3 (or 5), every set-point with the limits -300 and 300, and both stations shown.
  void install(int16_t level = 3) {
    standardInstallation(level);
    std::vector<fakes::PresetRow> rows;
    for (int zone = 1; zone <= 24; ++zone)
      for (int s = 0; s < 6; ++s) rows.push_back({"E1", setVar(zone), s, -500, 500, -300, 300, 0});
    presets(rows);
    a = &show();
    b = std::make_unique<Tavrel>();
    b->UserControl_Initialize();
    b->UserControl_Show();
  }
  ~Stations() override { b.reset(); }

  // Types a value into the input mask of slot, as an operator does, and closes the mask.
  static void type(Tavrel& p, int slot, double value) {
    p.Sollwert_MouseDown(static_cast<int16_t>(slot), 1, 0, 0, 0);
    ASSERT_TRUE(p.Eingabemaske.Offen());
    ASSERT_TRUE(p.Eingabemaske.enter(Variant(value)));
    p.Eingabemaske.close();
  }
  static void accept(Tavrel& p) { p.Fußzeile.click(10); }
  static void discard(Tavrel& p) { p.Fußzeile.click(11); }
  // Knob of zone z dragged by dx twips; the knob reaches up to the set-point's Max.
  static void drag(Tavrel& p, int z, float dx) {
    p.ZonenTab(Tavrel::slotOf(z, 1)).Max = 250;
    p.Knopf_MouseDown(static_cast<int16_t>(z), 1, 0, 290, 0);
    p.Knopf_MouseMove(static_cast<int16_t>(z), 1, 0, 290 + dx, 0);
    p.Knopf_MouseUp(static_cast<int16_t>(z), 1, 0, 290 + dx, 0);
  }
  static std::vector<int> enabledKeys(const Tavrel& p) {
    std::vector<int> keys;
    for (int k = 1; k <= 11; ++k)
      if (p.Fußzeile.Aktiv(k)) keys.push_back(k);
    return keys;
  }

  Tavrel* a = nullptr;
  std::unique_ptr<Tavrel> b;
};

TEST_F(Stations, AnAcceptReplacesOnlyTheSetPointsThisPanelChanged) {
  type(*a, 1, 185);
  type(*a, 13, 186);
  accept(*a);
  ASSERT_EQ(vars->value(setVar(1)), ints({185, 10, 20, 1, 2, 3}));

  // B still shows zone 1 at 201 and zone 3 at 203; it changes P of zone 1 and the set-point
  // of zone 2.
  vars->clearLog();
  type(*b, 4, 7);
  type(*b, 7, 190);
  accept(*b);
  EXPECT_THAT(vars->writtenNames(), ElementsAre(setVar(1), setVar(2), marker()));
  EXPECT_EQ(vars->value(setVar(1)), ints({185, 10, 20, 7, 2, 3}));
  EXPECT_EQ(vars->value(setVar(2)), ints({190, 10, 20, 1, 2, 3}));
  EXPECT_EQ(vars->value(setVar(3)), ints({186, 10, 20, 1, 2, 3}));
  EXPECT_EQ(vars->value(marker()), i16(1));
  // The accepting panel now shows the machine's values of the zones it wrote.
  EXPECT_EQ(b->SollWert(1).Value(), i16(185));
  EXPECT_EQ(b->SollWert(4).Value(), i16(7));
  EXPECT_THAT(reporter->reports, IsEmpty());
}

TEST_F(Stations, TheLowerToleranceIsReplacedNegatedAndOnlyWhenChanged) {
  vars->set(setVar(2), ints({202, 15, 20, 1, 2, 3}));  // another station widened it
  type(*b, 9, 25);                                       // upper tolerance of zone 2
  accept(*b);
  EXPECT_EQ(vars->value(setVar(2)), ints({202, 15, 25, 1, 2, 3}));
  EXPECT_EQ(b->SollWert(8).Value(), i16(-15));

  type(*b, 8, -12);
  accept(*b);
  EXPECT_EQ(vars->value(setVar(2)), ints({202, 12, 25, 1, 2, 3}));
}

TEST_F(Stations, AnAcceptWithNoSetPointChangedWritesOnlyTheMarker) {
  vars->set(setVar(2), ints({150, 10, 20, 1, 2, 3}));  // another station, B not refreshed
  b->WerteGeaendert = b->AenderungAktiv = true;
  b->Fußzeile.Aktiv(10, true);
  vars->clearLog();
  accept(*b);
  EXPECT_THAT(vars->writtenNames(), ElementsAre(marker()));
  EXPECT_EQ(vars->value(setVar(2)), ints({150, 10, 20, 1, 2, 3}));
}

TEST_F(Stations, AnIdlePanelShowsTheMachinesSetPointsAfterARefresh) {
  // Zone 1 runs at 185; B shows the stale 201 with the tolerances 10 and 20.
  vars->set(liveVar(1), ints({0, 1, 0, 0, 185, 50}));
  b->Timer_Timer();
  ASSERT_EQ(b->Balken(1).FillColor(), kBlau);

  type(*a, 1, 185);
  accept(*a);
  std::vector<int> keysBefore = enabledKeys(*b);
  b->WerteLesen();
  EXPECT_EQ(b->SollWert(1).Value(), i16(185));
  EXPECT_EQ(b->SollWert(2).Value(), i16(-10));
  EXPECT_EQ(b->Knopf(1).Left(), a->Knopf(1).Left());
  b->Timer_Timer();
  EXPECT_EQ(b->Balken(1).FillColor(), kGruen);
  EXPECT_EQ(enabledKeys(*b), keysBefore);
  EXPECT_FALSE(b->WerteGeaendert);
  EXPECT_THAT(reporter->reports, IsEmpty());
}

TEST_F(Stations, ARefreshDuringAPendingChangeKeepsTheEditedSetPointsAndTakesTheOthers) {
  drag(*b, 2, 240);  // zone 2 dragged up 10 units: 212, green, pending
  ASSERT_EQ(b->SollWert(7).Value(), i16(212));
  type(*b, 10, 9);  // P of zone 2 typed
  ASSERT_TRUE(b->AenderungAktiv);

  type(*a, 7, 190);  // A changes the same set-point, the tolerance and zone 1
  type(*a, 8, -14);
  type(*a, 1, 180);
  accept(*a);

  b->WerteLesen();
  EXPECT_EQ(b->SollWert(7).Value(), i16(212));
  EXPECT_EQ(b->SollWert(7).TextColor(), kMarkiert);
  EXPECT_EQ(b->SollWert(10).Value(), i16(9));
  EXPECT_EQ(b->SollWert(8).Value(), i16(-14));
  EXPECT_EQ(b->SollWert(1).Value(), i16(180));
  // The change stays pending: only keys 10 and 11, as accept and discard.
  EXPECT_TRUE(b->WerteGeaendert);
  EXPECT_TRUE(b->AenderungAktiv);
  EXPECT_THAT(enabledKeys(*b), ElementsAre(10, 11));
  EXPECT_EQ(b->Fußzeile.Grafik(10), "Standard\\OK.wmf");
  // The knob and the arrows follow what the inputs show: 212 with the new tolerance.
  b->ZeichnenPfeile();
  EXPECT_EQ(b->Knopf(2).Left(), 2460 + 212 * 24 - (212 * 24) % 15);

  vars->clearLog();
  accept(*b);
  EXPECT_THAT(vars->writtenNames(), ElementsAre(setVar(2), marker()));
  EXPECT_EQ(vars->value(setVar(2)), ints({212, 14, 20, 9, 2, 3}));
  EXPECT_EQ(vars->value(setVar(1)), ints({180, 10, 20, 1, 2, 3}));
}

TEST_F(Stations, ARefreshWithAnEditorOpenLeavesTheEditorAndTheFooterAlone) {
  for (bool limits : {false, true}) {
    SCOPED_TRACE(limits ? "limit entry" : "input mask");
    install(5);
    if (limits) b->Fußzeile.click(4);
    b->Sollwert_MouseDown(1, 1, 0, 0, 0);
    ASSERT_TRUE(limits ? b->IniEingabe.Offen() : b->Eingabemaske.Offen());

    vars->set(setVar(1), ints({177, 10, 20, 1, 2, 3}));
    b->WerteLesen();
    EXPECT_EQ(b->SollWert(1).Value(), i16(177));
    EXPECT_TRUE(limits ? b->IniEingabe.Offen() : b->Eingabemaske.Offen());
    EXPECT_THAT(enabledKeys(*b), IsEmpty());
    for (int slot : {1, 2, 36}) EXPECT_FALSE(b->SollWert(slot).Enabled()) << slot;
    EXPECT_THAT(reporter->reports, IsEmpty());
  }
}

TEST_F(Stations, DiscardReadsBackEveryEditedSetPoint) {
  drag(*b, 2, 240);
  type(*b, 13, 150);
  type(*a, 7, 190);
  accept(*a);
  b->WerteLesen();  // keeps B's 212 for zone 2
  discard(*b);
  EXPECT_EQ(b->SollWert(7).Value(), i16(190));
  EXPECT_EQ(b->SollWert(13).Value(), i16(203));
  EXPECT_EQ(b->SollWert(7).TextColor(), kSchwarz);
  EXPECT_FALSE(b->AenderungAktiv);
  // The edits are gone: an accept now writes no zone.
  vars->clearLog();
  b->WerteGeaendert = true;
  accept(*b);
  EXPECT_THAT(vars->writtenNames(), ElementsAre(marker()));
}

TEST_F(Stations, ARefreshKeepsTheLimitEntryModeOnKeyFour) {
  install(5);
  auto& p = *a;
  p.Fußzeile.click(4);
  ASSERT_TRUE(p.EingabeAktiv);
  p.WerteLesen();
  EXPECT_EQ(p.Fußzeile.Farbe(4), kGruen);
  p.Fußzeile.click(6);
  EXPECT_EQ(p.Fußzeile.Farbe(4), kGruen);
  p.Fußzeile.click(4);
  p.WerteLesen();
  EXPECT_EQ(p.Fußzeile.Farbe(4), kGrau);
}

// Open the set-point of zone 1, type 181 and Enter, then accept or discard with the keypad
// still open and page forward: the mask is closed and typing no longer reaches zone 7.
TEST_F(Stations, AcceptOrDiscardClosesAnOpenInputMaskFirst) {
  for (int key : {10, 11}) {
    SCOPED_TRACE("key " + std::to_string(key));
    install();
    auto& p = *a;
    p.Sollwert_MouseDown(1, 1, 0, 0, 0);
    ASSERT_TRUE(p.Eingabemaske.enter(i16(181)));
    ASSERT_TRUE(p.Eingabemaske.Offen());
    p.Fußzeile.click(key);
    EXPECT_FALSE(p.Eingabemaske.Offen());
    EXPECT_FALSE(p.Eingabemaske.Visible());
    EXPECT_FALSE(p.AenderungAktiv);
    EXPECT_FALSE(p.WerteGeaendert);
    EXPECT_EQ(vars->value(setVar(1)).at(0), i16(key == 10 ? 181 : 201));
    EXPECT_EQ(p.SollWert(1).Value(), i16(key == 10 ? 181 : 201));
    EXPECT_TRUE(p.SollWert(1).Enabled());

    p.Fußzeile.click(6);
    ASSERT_EQ(p.Seite, 2);
    EXPECT_FALSE(p.Eingabemaske.enter(i16(205)));
    EXPECT_EQ(p.SollWert(1).Value(), i16(207));
    EXPECT_FALSE(p.WerteGeaendert);
    EXPECT_EQ(vars->value(setVar(7)), ints({207, 10, 20, 1, 2, 3}));
    EXPECT_THAT(reporter->reports, IsEmpty());
  }
}

TEST_F(Stations, ThePageKeysStayDisabledWhileAChangeIsPending) {
  auto& p = *a;
  p.Fußzeile.click(6);
  ASSERT_EQ(p.Seite, 2);
  p.Sollwert_MouseDown(1, 1, 0, 0, 0);
  p.Eingabemaske.enter(i16(181));
  p.Eingabemaske.close();
  EXPECT_THAT(enabledKeys(p), ElementsAre(10, 11));
  p.WerteLesen();
  EXPECT_THAT(enabledKeys(p), ElementsAre(10, 11));
  drag(p, 3, 48);
  EXPECT_THAT(enabledKeys(p), ElementsAre(10, 11));
  accept(p);
  EXPECT_THAT(enabledKeys(p), ElementsAre(1, 5, 6, 7, 10, 11));
}

TEST_F(Stations, APageChangeDropsTheEditsOfThePageItLeaves) {
  auto& p = *a;
  type(p, 1, 181);
  // Only the host's automation can change the page now.
  p.Seite = 2;
  p.SeiteWechseln();
  EXPECT_FALSE(p.AenderungAktiv);
  EXPECT_FALSE(p.WerteGeaendert);
  EXPECT_EQ(p.SollWert(1).Value(), i16(207));
  vars->clearLog();
  p.WerteSchreiben();
  EXPECT_THAT(vars->writtenNames(), ElementsAre(marker()));
}

// Another panel alike, built and shown as `like` was. The host's loader hands every panel the
// same pictures; the fake one loads them anew for each.
std::unique_ptr<Tavrel> alike(const Tavrel& like) {
  auto p = std::make_unique<Tavrel>();
  p->UserControl_Initialize();
  p->UserControl_Show();
  for (int z = 1; z <= 6; ++z) {
    p->Blau(z).Picture(like.Blau(z).Picture());
    p->Rot(z).Picture(like.Rot(z).Picture());
    p->Knopf(z).Picture(like.Knopf(z).Picture());
  }
  return p;
}

// Two panels alike have one read key; a change of any one thing the read-back reads or
// changes, on one of them alone, gives it another key, or none when it must read itself.
TEST_F(Stations, TheReadKeyTellsEachInputOfTheReadBack) {
  struct Case {
    const char* name;
    std::function<void(Tavrel&)> change;
  };
  auto record = [](Tavrel& p, int slot, auto&& edit) { p.ZonenTab.change(slot, edit); };
  const Case cases[] = {
      {"user level", [](Tavrel& p) { p.ZugriffsStufe = 4; }},
      {"a set-point's preset", [&](Tavrel& p) { record(p, 5, [](PresetDef& r) { r.Pass = 4; }); }},
      {"a set-point's limits", [&](Tavrel& p) { record(p, 36, [](PresetDef& r) { r.Max = 299; }); }},
      {"machine number", [](Tavrel& p) { p.Maschine = 2; }},
      {"machine", [](Tavrel& p) { p.MaschinenBez = "E2"; }},
      {"page", [](Tavrel& p) { p.Seite = 2; }},
      {"text prefix", [](Tavrel& p) { p.OcxName = "Other"; }},
      {"a footer key configured", [](Tavrel& p) { p.TastenStatus(2).Vorhanden = !p.TastenStatus(2).Vorhanden; }},
      {"a footer key's picture", [](Tavrel& p) { p.TastenStatus(10).BildName = "Standard\\other.gif"; }},
      {"a footer key's kept colour", [](Tavrel& p) { p.TastenFarbe(4) = kGruen; }},
      {"the limit-entry mode", [](Tavrel& p) { p.EingabeAktiv = true; }},
      {"permission to operate", [](Tavrel& p) { p.BedienFreigabe = !p.BedienFreigabe; }},
      {"change flag", [](Tavrel& p) { p.WerteGeaendert = true; }},
      {"a zone's service view", [](Tavrel& p) { p.ZonenMarke(2) = !p.ZonenMarke(2); }},
      {"a runtime value's type", [](Tavrel& p) { p.runtimeValues(3) = Variant(CDbl(p.runtimeValues(3).get())); }},
      {"a set-point input", [](Tavrel& p) { p.SollWert(30).Enabled(false); }},
      {"a set-point's caption", [](Tavrel& p) { p.BeschreibungSoll(30).TextColor(kRot); }},
      {"the footer", [](Tavrel& p) { p.Fußzeile.Farbe(2, kRot); }},
      {"an arrow", [](Tavrel& p) { p.Blau(6).Left(p.Blau(6).Left() + 15); }},
      {"the other arrow", [](Tavrel& p) { p.Rot(6).Left(p.Rot(6).Left() + 15); }},
      {"a knob", [](Tavrel& p) { p.Knopf(6).Left(p.Knopf(6).Left() + 15); }},
      // An edit of its own: no key at all.
      {"an edit mark", [](Tavrel& p) { p.edited(3) = true; }},
      {"an edit begun", [](Tavrel& p) { p.beginEdit(3); }},
      {"an input unlike the runtime's", [](Tavrel& p) { p.SollWert(3).Value(Variant(static_cast<int16_t>(99))); }},
      {"a change waiting", [](Tavrel& p) { p.AenderungAktiv = true; }},
      {"the input mask open", [](Tavrel& p) { p.Eingabemaske.Offen(true); }},
      {"the limit entry open", [](Tavrel& p) { p.IniEingabe.Offen(true); }},
  };
  const std::vector<const void*> key = b->readKey();
  ASSERT_FALSE(key.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Tavrel> p = alike(*b);
    ASSERT_EQ(p->readKey(), key) << "alike before";
    c.change(*p);
    EXPECT_NE(p->readKey(), key);
  }
}

// A panel that takes the read-back from one alike that has just read ends as its own read
// would have left it, with its controls marked for what changed; the one it took from keeps
// its state.
TEST_F(Stations, APanelAlikeTakesTheReadBackAsItsOwnReadWouldEnd) {
  std::unique_ptr<Tavrel> first = alike(*b), own = alike(*b);
  ASSERT_EQ(first->readKey(), b->readKey());
  ASSERT_EQ(own->readKey(), b->readKey());
  vars->set(setVar(1), ints({185, 12, 22, 1, 2, 3}));
  vars->set(setVar(6), ints({150, 10, 20, 1, 2, 3}));
  vars->set(fakes::var::Anzahl, Variant(static_cast<int16_t>(3)));  // key 9 comes on
  first->WerteLesen();
  own->WerteLesen();
  // What the read-back leaves of a panel: the shared states of the controls it sets, and the
  // fields. (The fake loader gives each panel pictures of its own: the other controls differ.)
  auto state = [](Tavrel& p) {
    std::vector<const void*> controls;
    auto add = [&](vb::Control& c) {
      c.share();
      controls.push_back(c.identity());
    };
    for (int slot = 1; slot <= 36; ++slot) add(p.SollWert(slot)), add(p.BeschreibungSoll(slot));
    for (int z = 1; z <= 6; ++z) add(p.Blau(z)), add(p.Rot(z)), add(p.Knopf(z));
    add(p.Fußzeile);
    std::vector<Variant> runtime;
    for (int slot = 1; slot <= 36; ++slot) runtime.push_back(p.runtimeValues(slot).get());
    return std::make_tuple(controls, runtime, p.stateJson());
  };
  const auto read = state(*own);
  ASSERT_NE(state(*b), read);
  b->Fußzeile.clearChanged();
  b->SollWert(1).clearChanged();
  ASSERT_TRUE(b->readLike(*first));
  EXPECT_EQ(state(*b), read);
  EXPECT_EQ(b->SollWert(1).Value(), i16(185));
  EXPECT_EQ(b->SollWert(2).Value(), i16(-12));
  EXPECT_EQ(b->Knopf(6).Left(), own->Knopf(6).Left());
  EXPECT_TRUE(b->SollWert(1).changed(vb::Prop::Value));
  EXPECT_TRUE(b->Fußzeile.anyChanged()) << "key 9";
  EXPECT_EQ(b->readKey(), own->readKey());
  EXPECT_EQ(state(*first), read);
  EXPECT_THAT(reporter->reports, IsEmpty());
}
}  // namespace
}  // namespace tavrel
