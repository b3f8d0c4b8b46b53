// The companion controls: the input mask's keypad and limits, the limit entry's refusals
// and the footer's keys.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "platform/companions/Companions.h"
#include "platform/controls/Properties.h"
#include "platform/runtime/TextStore.h"
#include "platform/system/Services.h"

namespace tavrel {
namespace {

using BrenloEingabemaske::Eingabemaske;
using BrenloFußzeile::Fußzeile;
using BrenloIniEingabe::IniEingabe;
using testing::errorOf;

// Drives the three controls by key names or direct calls and compares the stored values, the
// reasons for a refusal, the raised events and the change marks. The mask and the limit entry
// share one order: bounds and target are set, Offen(true) starts the input, and an accepted value
// is stored before the result is checked; while closed they refuse input. A refusal leaves the
// stored values alone and sets Meldung. This fixture opens a mask on an Integer input of 200 with
// limits 0 to 300 and counts both events, so a test can tell a change from a mere close.
class InputMaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value, the limits and Objekt come before Offen(true), because opening takes the text to
    // edit from the input's current value.
    input.Value(Variant(int16_t{200}));
    input.LowerLimitText(" 0");
    input.UpperLimitText(" 300");
    mask.Objekt(&input);
    mask.EingabeAenderung = [&] { ++changes; };
    mask.EingabeFertig = [&] { ++finished; };
    mask.Offen(true);
  }
  // One list element is one key press: 250 is typed as "2", "5", "0", while "10" as a single
  // element is an unknown key.
  void type(const std::vector<std::string>& keys) {
    for (const auto& k : keys) mask.press(k);
  }

  // Declared before the mask, so it is destroyed after the mask that was given its address.
  VisiWinStudioLib::VWSVarIn input;
  Eingabemaske mask;
  int changes = 0, finished = 0;
};

TEST_F(InputMaskTest, OpeningStartsFromTheValue) {
  EXPECT_EQ(mask.Eingabe(), "200");
  input.Value(Variant(190.5));
  // The mask is already open here; opening it again must still fetch the value afresh.
  mask.Offen(true);
  EXPECT_EQ(mask.Eingabe(), "190.5");
}

struct Typing {
  const char* name;
  std::vector<std::string> keys;
  const char* shown;
};

TEST_F(InputMaskTest, Keypad) {
  // The rows start from the opened text 200. A first digit starts a new number, whereas back and
  // +/- edit the old one, giving 20 and -200. A leading point stays "." until a digit follows and
  // turns it into 0.5.
  const Typing cases[] = {
      {"first digit replaces the value", {"1", "2"}, "12"},
      {"back edits the value", {"back"}, "20"},
      {"back to nothing", {"back", "back", "back", "back"}, ""},
      {"sign of the value", {"+/-"}, "-200"},
      {"sign twice", {"+/-", "+/-"}, "200"},
      {"point first", {"."}, "."},
      {"point first, then a digit", {".", "5"}, "0.5"},
      {"decimal", {"1", ".", "5"}, "1.5"},
      {"one point only", {"1", ".", ".", "5", "."}, "1.5"},
      {"leading zeros", {"0", "0", "7"}, "7"},
      {"negative", {"clear", "+/-", "5"}, "-5"},
      {"negative point", {"clear", "+/-", ".", "5"}, "-0.5"},
      {"clear", {"1", "clear"}, ""},
      {"unknown keys ignored", {"x", "10", "", "1"}, "1"},
      {"length bounded", std::vector<std::string>(40, "9"), "9999999999999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reopening drops what the previous row typed; as no row presses enter, the text starts from
    // 200 again.
    mask.Offen(true);
    type(c.keys);
    EXPECT_EQ(mask.Eingabe(), c.shown);
  }
  // Typing stays inside the mask: without enter there is no change event and the input keeps its
  // value.
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(input.Value(), Variant(int16_t{200}));
}

TEST_F(InputMaskTest, EnterAcceptsMarksGreenAndCloses) {
  input.TextColor(0x000000);
  type({"2", "5", "0", "enter"});
  EXPECT_EQ(input.Value(), Variant(int16_t{250}));
  EXPECT_EQ(input.TextColor(), 0x008000u) << "marked as a knob edit marks";
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(finished, 1) << "enter closes the mask";
  EXPECT_EQ(mask.Meldung(), "");
  // Restarts the text from the new value 250, so that the next "1" replaces it instead of being
  // appended.
  mask.Offen(true);
  type({"1", ".", "5", "enter"});
  // The input held an Integer before; a typed fraction is stored as a Double and not rounded.
  EXPECT_EQ(input.Value(), Variant(1.5));
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(finished, 2);
}

TEST_F(InputMaskTest, EnteringTheSameValueLeavesItsColour) {
  input.TextColor(0x000000);
  type({"2", "0", "0", "enter"});
  // 200 over 200 is no edit, so the green mark must not appear, yet enter still finishes the
  // input.
  EXPECT_EQ(input.TextColor(), 0x000000u);
  EXPECT_EQ(finished, 1);
}

TEST_F(InputMaskTest, CloseBringsBackTheValueItOpenedWith) {
  input.TextColor(0x000000);
  // What is typed but not entered is dropped.
  type({"9", "9", "close"});
  EXPECT_EQ(input.Value(), Variant(int16_t{200}));
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(changes, 0);
  // A value entered without closing (the script driver's way) is put back, with its colour.
  mask.Offen(true);
  // A direct enter stores 150 and marks it green but raises no EingabeFertig; the count of 2 below
  // comes from the close key and from cancel.
  ASSERT_TRUE(mask.enter(Variant(int16_t{150})));
  EXPECT_EQ(input.TextColor(), 0x008000u);
  // Cancel goes back to the state at opening: 150 becomes 200, green becomes black, and the mask's
  // text follows.
  mask.cancel();
  EXPECT_EQ(input.Value(), Variant(int16_t{200}));
  EXPECT_EQ(input.TextColor(), 0x000000u);
  EXPECT_EQ(mask.Eingabe(), "200");
  EXPECT_EQ(finished, 2);
}

TEST_F(InputMaskTest, RefusalsAreTextsOfTheInstallation) {
  // {1} takes the refused value and {2} the limit it broke.
  textStore().add("de", "Brenlo.1", "{1} liegt über der Obergrenze {2}");
  textStore().add("de", "Brenlo.3", "Kein Wert eingegeben");
  textStore().setLanguage("de");
  type({"4", "5", "0", "enter"});
  EXPECT_EQ(mask.Meldung(), "450 liegt über der Obergrenze 300");
  // The refusal left the mask usable with 450 still in it, so clear is needed before the lone
  // point.
  type({"clear", ".", "enter"});
  EXPECT_EQ(mask.Meldung(), "Kein Wert eingegeben");
  // The reason follows the language it is read in; a text the language lacks is English.
  textStore().setLanguage("xx");
  // No key was pressed since the German reason was read, so the text is looked up on reading and
  // not stored when the refusal happens.
  EXPECT_EQ(mask.Meldung(), "No value entered");
  // The store outlives this test, and other tests expect the built-in English reasons.
  textStore().clear();
}

TEST_F(InputMaskTest, LimitsAreInclusive) {
  EXPECT_TRUE(mask.enter(Variant(int16_t{300})));
  // A whole number given as a Double is stored as an Integer, which the next line compares.
  EXPECT_TRUE(mask.enter(Variant(0.0)));
  EXPECT_EQ(input.Value(), Variant(int16_t{0}));
  EXPECT_EQ(changes, 2);
}

TEST_F(InputMaskTest, OutsideTheLimitsIsRefusedWithAReason) {
  struct Refusal {
    std::vector<std::string> keys;
    const char* reason;
  };
  // 300.5 has to fail although it would round to 300, so the comparison must use the unrounded
  // value. A sign or a point without a digit counts as no value.
  const Refusal cases[] = {
      {{"4", "5", "0", "enter"}, "450 is above the upper limit 300"},
      {{"3", "0", "0", ".", "5", "enter"}, "300.5 is above the upper limit 300"},
      {{"clear", "+/-", "5", "enter"}, "-5 is below the lower limit 0"},
      {{"clear", "enter"}, "No value entered"},
      {{"clear", "+/-", "enter"}, "No value entered"},
      {{"clear", ".", "enter"}, "No value entered"},
      {{"clear", "+/-", ".", "enter"}, "No value entered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    mask.Offen(true);
    type(c.keys);
    EXPECT_EQ(mask.Meldung(), c.reason);
    EXPECT_EQ(input.Value(), Variant(int16_t{200}));
  }
  // Direct calls can pass what the keypad cannot produce: text, Null and a Boolean are refused as
  // well.
  EXPECT_FALSE(mask.enter(Variant("abc")));
  EXPECT_EQ(mask.Meldung(), "'abc' is not a number");
  EXPECT_FALSE(mask.enter(Variant::null()));
  EXPECT_FALSE(mask.enter(Variant(true)));
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(input.Value(), Variant(int16_t{200}));
  // The next accepted value clears the reason.
  EXPECT_TRUE(mask.enter(Variant(int16_t{1})));
  EXPECT_EQ(mask.Meldung(), "");
}

// A limit text that is not a number, such as "unten", switches that bound off instead of refusing
// all values or counting as 0; otherwise -12 would fail here.
TEST_F(InputMaskTest, UnreadableLimitTextsAreNoBound) {
  input.UpperLimitText("");
  input.LowerLimitText("unten");
  EXPECT_TRUE(mask.enter(Variant(40000.0)));
  EXPECT_EQ(input.Value(), Variant(40000.0));  // too big for an Integer
  EXPECT_TRUE(mask.enter(Variant(-12)));
  EXPECT_EQ(input.Value(), Variant(int16_t{-12}));
}

TEST_F(InputMaskTest, ClosedMaskDropsInput) {
  mask.Offen(false);
  type({"5", "enter", "close"});
  EXPECT_FALSE(mask.enter(Variant(int16_t{100})));
  // Closing a closed mask raises nothing, so an owner that reacts to EingabeFertig by closing gets
  // no second event from a further close.
  mask.close();
  EXPECT_EQ(mask.Eingabe(), "200");
  EXPECT_EQ(input.Value(), Variant(int16_t{200}));
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(finished, 0);
}

TEST_F(InputMaskTest, CloseRaisesEingabeFertig) {
  mask.press("close");
  EXPECT_EQ(finished, 1);
  // EingabeFertig only announces the end. This handler leaves Offen as it is, so the mask still
  // counts as open and the second close raises the event again.
  mask.close();
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(changes, 0);
  EXPECT_FALSE(mask.enter(Variant(".")));
  EXPECT_EQ(mask.Meldung(), "No value entered");
}

TEST_F(InputMaskTest, WithoutObjektNothingIsWritten) {
  mask.Objekt(nullptr);
  EXPECT_FALSE(mask.enter(Variant(int16_t{100})));
  // The caller gets a reason as well as the false result, so a missing target does not pass
  // unnoticed.
  EXPECT_FALSE(mask.Meldung().empty());
  EXPECT_EQ(changes, 0);
}

TEST_F(InputMaskTest, TypingMarksItsState) {
  // Opening the mask in SetUp may have left marks; clearing them ties the check below to the key
  // press.
  mask.clearChanged();
  mask.press("7");
  EXPECT_TRUE(mask.changed(vb::Prop::State));
  input.clearChanged();
  // 7 lies within the limits and differs from 200, so enter really writes the input and marks its
  // Value.
  mask.press("enter");
  EXPECT_TRUE(input.changed(vb::Prop::Value));
}

struct LimitCase {
  const char* name;
  double min, max;
  int16_t level;
  bool accepted;
};

TEST(LimitEntry, RefusesWhatTheBoundsForbid) {
  // Bounds are inclusive, for the absolute limits 0 and 500 as for the levels 0 and 5, and a
  // minimum may equal the maximum. NAN needs its own row: it compares false with any number, so
  // plain "below" and "above" tests would let it through.
  const LimitCase cases[] = {
      {"inside", 10, 400, 3, true},
      {"bounds themselves", 0, 500, 0, true},
      {"min equal max, level 5", 250, 250, 5, true},
      {"min below AbsMin", -1, 400, 3, false},
      {"max above AbsMax", 10, 500.5, 3, false},
      {"min above max", 300, 200, 3, false},
      {"level below 0", 10, 400, -1, false},
      {"level above 5", 10, 400, 6, false},
      {"not a number", NAN, 400, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IniEingabe entry;
    entry.AbsMin(0);
    entry.AbsMax(500);
    // Start values that differ from the rows' values, so that a refused row shows whether all
    // three were left alone.
    entry.MinWert(20);
    entry.MaxWert(300);
    entry.Stufe(1);
    entry.Offen(true);
    int done = 0, lost = 0;
    entry.EingabeFertig = [&] { ++done; };
    entry.LostFocus = [&] { ++lost; };
    EXPECT_EQ(entry.confirm(c.min, c.max, c.level), c.accepted);
    // EingabeFertig follows an accepted confirm only; after a refusal the operator can still
    // correct the input.
    EXPECT_EQ(done, c.accepted ? 1 : 0);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(entry.Meldung().empty(), c.accepted) << entry.Meldung();
    if (c.accepted) {
      EXPECT_EQ(entry.MinWert(), c.min);
      EXPECT_EQ(entry.MaxWert(), c.max);
      EXPECT_EQ(entry.Stufe(), c.level);
    } else {
      EXPECT_EQ(entry.MinWert(), 20);
      EXPECT_EQ(entry.MaxWert(), 300);
      EXPECT_EQ(entry.Stufe(), 1);
    }
  }
}

TEST(LimitEntry, ReasonsNameTheValues) {
  IniEingabe entry;
  entry.AbsMin(0);
  entry.AbsMax(500);
  entry.Offen(true);
  entry.confirm(-1, 400, 3);
  EXPECT_EQ(entry.Meldung(), "The minimum -1 is below the absolute minimum 0");
  entry.confirm(10, 600, 3);
  EXPECT_EQ(entry.Meldung(), "The maximum 600 is above the absolute maximum 500");
  // Both values lie within 0 to 500, so the reason must come from comparing them with each other.
  // Whole numbers are shown without decimals, 200.5 with its fraction.
  entry.confirm(300, 200.5, 3);
  EXPECT_EQ(entry.Meldung(), "The minimum 300 is above the maximum 200.5");
  entry.confirm(10, 400, 7);
  EXPECT_EQ(entry.Meldung(), "The level 7 is outside 0..5");
}

TEST(LimitEntry, CheckClearsTheReasonAndCancelKeepsTheLimits) {
  IniEingabe entry;
  entry.AbsMin(0);
  entry.AbsMax(400);
  entry.MinWert(0);
  entry.MaxWert(250);
  entry.Stufe(1);
  entry.Offen(true);
  int done = 0;
  entry.EingabeFertig = [&] { ++done; };
  // check applies the rules of confirm but neither stores the limits nor raises EingabeFertig,
  // which suits testing while the operator types.
  EXPECT_FALSE(entry.check(260, 100, 1));
  EXPECT_EQ(entry.Meldung(), "The minimum 260 is above the maximum 100");
  EXPECT_TRUE(entry.check(20, 100, 1)) << "a valid input clears the reason at once";
  EXPECT_EQ(entry.Meldung(), "");
  EXPECT_EQ(done, 0);
  EXPECT_EQ(entry.MinWert(), 0) << "a check confirms nothing";
  // Leaves a reason behind, so that the empty Meldung after cancel proves that cancel clears it.
  entry.check(-5, 100, 1);
  entry.cancel();
  // Cancel raises the same event as an accepted confirm; a handler has to look at the limits to
  // see whether they changed.
  EXPECT_EQ(done, 1);
  EXPECT_EQ(entry.MinWert(), 0);
  EXPECT_EQ(entry.MaxWert(), 250);
  EXPECT_EQ(entry.Stufe(), 1);
  EXPECT_EQ(entry.Meldung(), "");
  entry.check(-5, 100, 1);
  entry.Offen(false);
  entry.Offen(true);
  EXPECT_EQ(entry.Meldung(), "") << "no reason carries over to the next opening";
}

TEST(LimitEntry, ClosedEntryRefusesAndFocusLossOnlyRaisesLostFocus) {
  IniEingabe entry;
  entry.AbsMax(500);
  int done = 0, lost = 0;
  entry.EingabeFertig = [&] { ++done; };
  entry.LostFocus = [&] { ++lost; };
  // The limits are valid, so the refusal comes from the entry not being open yet.
  EXPECT_FALSE(entry.confirm(0, 100, 1));
  EXPECT_EQ(done, 0);
  entry.Offen(true);
  entry.SetFocus();
  EXPECT_TRUE(entry.HasFocus());
  // Losing the focus neither confirms nor closes: the owner hears LostFocus and decides.
  entry.loseFocus();
  EXPECT_FALSE(entry.HasFocus());
  EXPECT_EQ(lost, 1);
  EXPECT_EQ(done, 0);
  EXPECT_TRUE(entry.Offen());
}

TEST(LimitEntry, ChangesMarkItsState) {
  IniEingabe entry;
  VisiWinStudioLib::VWSVarIn input;
  // The steps share one entry and their order matters: the refusal needs the entry open and AbsMax
  // at 60, so that its maximum of 70 is too high.
  const std::pair<const char*, std::function<void()>> steps[] = {
      {"Offen", [&] { entry.Offen(true); }},        {"Objekt", [&] { entry.Objekt(&input); }},
      {"MinWert", [&] { entry.MinWert(5); }},       {"MaxWert", [&] { entry.MaxWert(50); }},
      {"Stufe", [&] { entry.Stufe(2); }},           {"AbsMax", [&] { entry.AbsMax(60); }},
      {"refusal", [&] { entry.confirm(0, 70, 1); }},
  };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    entry.clearChanged();
    step();
    EXPECT_TRUE(entry.changed(vb::Prop::State));
    entry.clearChanged();
    // The same step again changes nothing, so it must not mark; the repeated refusal yields the
    // same reason.
    step();
    EXPECT_FALSE(entry.anyChanged());
  }
}

class FooterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int k = 1; k <= Fußzeile::Tasten; ++k) footer.Aktiv(k, true);
    // One disabled key among enabled ones, to show that clicks are filtered by key.
    footer.Aktiv(4, false);
    footer.TasteClick = [&](int16_t k) { clicks.push_back(k); };
  }
  Fußzeile footer;
  std::vector<int16_t> clicks;
};

TEST_F(FooterTest, OnlyEnabledKeysClick) {
  // Key 4 is disabled, and 0, 12 and -1 do not exist. A click on them is dropped silently, whereas
  // the properties raise an error for such numbers.
  for (int k : {3, 4, 0, 12, -1, 11, 1}) footer.click(k);
  EXPECT_EQ(clicks, (std::vector<int16_t>{3, 11, 1}));
}

TEST_F(FooterTest, NoClicksWhileTheFooterIsOutOfReach) {
  vb::PictureBox box;
  footer.Container(&box);
  box.Visible(false);
  footer.click(3);
  // Each obstacle is lifted before the next is set, so the hidden container, the disabled footer
  // and the hidden footer must each block the enabled key 3 alone.
  box.Visible(true);
  footer.Enabled(false);
  footer.click(3);
  footer.Enabled(true);
  footer.Visible(false);
  footer.click(3);
  EXPECT_TRUE(clicks.empty());
}

TEST_F(FooterTest, KeyNumbersOutside1To11Raise9) {
  for (int k : {0, 12, -1, 255}) {
    SCOPED_TRACE(k);
    // Reading is checked as well as writing, and 0 fails because keys count from 1.
    EXPECT_EQ(errorOf([&] { footer.Aktiv(k, true); })->Number(), Err::SubscriptOutOfRange);
    EXPECT_EQ(errorOf([&] { footer.Aktiv(k); })->Number(), Err::SubscriptOutOfRange);
    EXPECT_EQ(errorOf([&] { footer.TextNummer(k, 5); })->Number(), Err::SubscriptOutOfRange);
    EXPECT_EQ(errorOf([&] { footer.Farbe(k, 0xFF); })->Number(), Err::SubscriptOutOfRange);
    EXPECT_EQ(errorOf([&] { footer.Grafik(k, "Standard\\F_Exit_800.gif"); })->Number(), Err::SubscriptOutOfRange);
    EXPECT_EQ(errorOf([&] { footer.AktuelleFarbe(static_cast<int16_t>(k)); })->Number(), Err::SubscriptOutOfRange);
  }
}

TEST_F(FooterTest, KeysKeepTheirSettingsAndMarkOnlyChanges) {
  footer.clearChanged();
  footer.Farbe(10, 0x00FF00);
  footer.TextNummer(10, 15010);
  footer.Grafik(10, "Standard\\F_OK_800.gif");
  EXPECT_TRUE(footer.changed(vb::Prop::State));
  EXPECT_EQ(footer.AktuelleFarbe(10), 0x00FF00u);
  EXPECT_EQ(footer.TextNummer(10), 15010);
  EXPECT_EQ(footer.Grafik(10), "Standard\\F_OK_800.gif");
  footer.clearChanged();
  // Both calls repeat what is already set, key 1 having been enabled in SetUp, so no mark may
  // appear.
  footer.Farbe(10, 0x00FF00);
  footer.Aktiv(1, true);
  EXPECT_FALSE(footer.anyChanged());

  nlohmann::json keys = nlohmann::json::parse(vb::propertyJson(footer, "keys"));
  ASSERT_EQ(keys.size(), 11u);
  // The JSON array counts from 0: key 10 is element 9, and the disabled key 4 is element 3.
  EXPECT_EQ(keys[9]["aktiv"], true);
  EXPECT_EQ(keys[9]["grafik"], "Standard\\F_OK_800.gif");
  EXPECT_EQ(keys[9]["textNummer"], 15010);
  EXPECT_EQ(keys[3]["aktiv"], false);
}

}  // namespace
}  // namespace tavrel
