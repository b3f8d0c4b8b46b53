// Set-point editing through the panel's real entry points: clicks on the set-point inputs,
// the input mask's keypad, knob drags, the limit entry and the zone keys, on a real panel over
// the platform's process image and an installation tree in a temporary folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <locale>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "PresetStore.h"
#include "common/MGlobal.h"
#include "fakes/FakeServices.h"
#include "panel/Tavrel.h"
#include "platform/basic/Convert.h"
#include "platform/system/Services.h"
#include "storage/MService.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

// The state of one footer key, for before/after comparisons.
struct KeyState {
  bool aktiv;
  uint32_t farbe;
  std::string grafik;
  int16_t text;
  // Memberwise equality lets two footer snapshots be compared as whole vectors, so a change in any
  // of the four properties of a key is noticed.
  bool operator==(const KeyState&) const = default;
};

// Tests fill this with designated initializers, which must follow the order of declaration here.
struct Options {
  int16_t level = 3;
  bool permission = true;
  int16_t resolution = 1280;
};

const char* const kMachine = "M1";

// For zone 2 this gives "Ch1.M1_T_heizung<.mM1_heiz_s_2>". One variable holds the zone's six
// set-points as an array.
std::string setPointVariable(int zone) {
  return std::string("Ch1.") + kMachine + "_T_heizung<.m" + kMachine + "_heiz_s_" + std::to_string(zone) + ">";
}
// Starts at 0 and is expected to be 1 after an accept, but still 0 after a discard.
std::string changeMarkerVariable() {
  return std::string("Ch1.") + kMachine + "_T_heizung<.m" + kMachine + "_heizaend>";
}

class Editing : public ::testing::Test {
 protected:
  // Only the folder tree and the ini file are made here; a test calls open() for the panel. The
  // tree therefore outlives every panel of the test, which lets a database written through one
  // panel be read by the next.
  Editing() {
    root = fs::temp_directory_path() / ("tavrel-editing-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "Tavrel");
    fs::create_directories(root / "Standard");
    std::ofstream(root / "Tavrel" / "Tavrel.ini", std::ios::binary)
        << "[Machine1]\r\nF10=TRUE\r\n[Footer]\r\nF3=Standard\\F3_\r\nF10=Standard\\F_OK_1280.gif\r\n";
  }
  // The panel is destroyed first because it works on the services that resetAll takes away. The
  // folder follows when neither panel nor store should need it.
  ~Editing() override {
    panel.reset();
    resetAll();
    fs::remove_all(root);
  }

  void resetAll() {
    resetServices();
    MGlobal::resetForTests();
    MService::resetForTests();
    setModuleFileNameOverride("");
  }

  // A fresh panel, constructed and shown, over a fresh process image.
  Tavrel& open(Options o = {}) {
    // An earlier panel must be gone before the global state under it is reset, so open() can be
    // called again within one test.
    panel.reset();
    resetAll();
    options = o;
    setModuleFileNameOverride((root / "Tavrel.so").string());
    setPathService(std::make_shared<InstallTree>(root.string(), o.permission));
    image = std::make_shared<ProcessImage>();
    image->declare("Ch-1.intern<.ocxname>", Variant(""));
    image->declare("Ch-1.intern<.aktuelle_maschine>", Variant(int16_t{1}));
    image->declare("parameter<.maschinenbez_1>", Variant(kMachine));
    image->declare("Ch-1.intern<.passwort>", Variant(o.level));
    image->declare("parameter<.aufloesung>", Variant(o.resolution));
    image->declare("Ch-1.param_client<.arabisch>", Variant(false));
    image->declare("Ch-1.param_client<.hintergrundgrafik>", Variant(false));
    image->declare("parameter<.maschinenanzahl>", Variant(int16_t{1}));
    for (int a = 1; a <= 24; ++a) {
      // The first element is 100 plus the zone, so a value read back tells where it came from:
      // slot 7 is the first set-point of zone 2 and shows 102.
      image->declare(setPointVariable(a), Variant(std::vector<Variant>{
                                               Variant(static_cast<int16_t>(100 + a)), Variant(int16_t{5}),
                                               Variant(int16_t{10}), Variant(int16_t{1}), Variant(int16_t{2}),
                                               Variant(int16_t{3})}));
      image->declare("Ch1." + std::string(kMachine) + "_T_heizung<.m" + kMachine + "_heiz_l_" +
                         std::to_string(a) + ">",
                     Variant(std::vector<Variant>{Variant(int16_t{0}), Variant(int16_t{1}), Variant(int16_t{0}),
                                                  Variant(int16_t{0}), Variant(100.0), Variant(int16_t{50})}));
    }
    image->declare(changeMarkerVariable(), Variant(int16_t{0}));
    setVariables(image);
    textStore().add("de", "Standard.15000", "Bedienung gesperrt");
    textStore().setLanguage("de");
    boxes = std::make_shared<fakes::FakeMessageBox>();
    setMessageBox(boxes);
    pictures = std::make_shared<fakes::FakePictures>();
    setPictureLoader(pictures);
    reporter = std::make_shared<fakes::FakeReporter>();
    setErrorReporterFactory([this] { return reporter; });

    // Services, variables and texts are installed before this line, since the panel reads them
    // while it is constructed, initialized and shown.
    panel = std::make_unique<Tavrel>();
    panel->UserControl_Initialize();
    panel->UserControl_Show();
    boxes->texts.clear();  // start-up messages (a missing database) are not the editing's
    // Start-up reports are dropped as well, so a later check for no reports speaks about the
    // actions of the test alone.
    reporter->reports.clear();
    return *panel;
  }

  // Looks the panel up at each use. A reference kept from before another open() would point to a
  // destroyed panel.
  Tavrel& p() { return *panel; }

  fs::path database() const { return root / "Tavrel" / "Tavrel.mdb"; }
  // A preset database where every set-point of every zone of the machine (and of a second
  // machine) has the limits 0..300 within -100..500 and level 0.
  void createDatabase() {
    // 24 zones with 6 set-points make 144 rows per machine. The rows of M2 use the same offsets,
    // so reading or writing without regard to the machine can show up.
    std::vector<presets::Row> rows;
    for (const char* machine : {"M2", kMachine})
      for (int a = 1; a <= 24; ++a)
        for (int e = 0; e <= 5; ++e)
          rows.push_back({machine, presets::setPointVariable(machine, a), e, -100, 500, 0, 300, 0});
    presets::PresetStore(database().string(), true).replaceAll(rows);
  }
  std::vector<presets::Row> storedRows() {
    std::string machine = kMachine;
    // The pointer restricts the result to the panel's own machine, so M2's rows do not appear.
    return presets::PresetStore(database().string(), false).rows(&machine);
  }

  // Gives a set-point its preset as a page load would, and presents the page anew.
  void preset(int slot, double min, double max, int16_t pass, double absMin = -1000, double absMax = 1000) {
    // A reference into the panel's own table, so the assignments take effect there.
    // EingabeDarstellen then applies them: a set-point whose Pass is above the user's level is
    // locked.
    auto& r = p().ZonenTab(slot);
    r.abs_min = absMin, r.abs_max = absMax, r.Min = min, r.Max = max, r.Pass = pass;
    p().SollWert(slot).LowerLimitText(Str(min));
    p().SollWert(slot).UpperLimitText(Str(max));
    p().EingabeDarstellen(false);
  }

  // A click as the operator makes it: set-points 2 to 6 are shown by their zone key first.
  void click(int slot) {
    // Slots count six to a zone: slot 9 gives (9 - 1) / 6 + 1 = 2, the key of zone 2. The key
    // toggles, so it is pressed only when the slot is hidden.
    if (!p().SollWert(slot).Visible()) p().Key((slot - 1) / 6 + 1).click();
    // A failed ASSERT returns from this helper only; the calling test goes on with its next line.
    ASSERT_TRUE(p().SollWert(slot).Visible()) << "slot " << slot;
    p().SollWert(slot).mouseDown(1, 0, 120, 90);
  }
  void enterLimitMode() {
    // The same key switches the mode on and off, so calling this while the mode is active would
    // leave it.
    p().Fußzeile.click(4);
    ASSERT_TRUE(p().EingabeAktiv) << "key 4 needs access level 5";
  }
  void type(const std::string& digits) {
    // Each digit is a key press of its own, and nothing is handed over until enter.
    for (char c : digits) p().Eingabemaske.press(std::string(1, c));
    p().Eingabemaske.press("enter");
  }

  KeyState key(int n) {
    auto& f = p().Fußzeile;
    return {f.Aktiv(n), f.Farbe(n), f.Grafik(n), f.TextNummer(n)};
  }
  std::vector<KeyState> footer() {
    std::vector<KeyState> keys;
    for (int n = 1; n <= 11; ++n) keys.push_back(key(n));
    return keys;
  }
  // Index 0 holds slot 1, so slot s is found at s - 1.
  std::vector<Variant> values() {
    std::vector<Variant> v;
    for (int s = 1; s <= 36; ++s) v.push_back(p().SollWert(s).Value());
    return v;
  }
  // Reads what the machine side sees. The panel's inputs can differ from it as long as a change is
  // pending.
  Variant runtime(int zone) { return image->read(setPointVariable(zone)); }

  // The state with a pending change: key 10 accepts, key 11 discards, and the other nine keys stay
  // locked until one of the two is pressed.
  void expectAcceptAndDiscardArmed() {
    EXPECT_TRUE(p().WerteGeaendert);
    EXPECT_TRUE(p().AenderungAktiv);
    EXPECT_EQ(key(10).grafik, "Standard\\OK.wmf");
    EXPECT_EQ(key(11).grafik, "Standard\\ESC.wmf");
    EXPECT_EQ(key(10).text, 10000);
    EXPECT_EQ(key(11).text, 10000);
    EXPECT_TRUE(key(10).aktiv);
    EXPECT_TRUE(key(11).aktiv);
    for (int n = 1; n <= 9; ++n) EXPECT_FALSE(key(n).aktiv) << "key " << n << " stays locked";
  }

  fs::path root;
  Options options;
  std::shared_ptr<ProcessImage> image;
  std::shared_ptr<fakes::FakeMessageBox> boxes;
  std::shared_ptr<fakes::FakePictures> pictures;
  std::shared_ptr<fakes::FakeReporter> reporter;
  // Declared last, so that even without the explicit reset it would be destroyed before the
  // services above it.
  std::unique_ptr<Tavrel> panel;
};

// --- the click and the two editors -----------------------------------------------------------

TEST_F(Editing, ClickOpensTheEditorOverTheOtherColumn) {
  struct Case {
    int slot;
    bool limitEntry;
    int16_t resolution;
    float designLeft;
  };
  // The zone decides the side: slots 6, 13 and 30 are in zones 1, 3 and 5 and open the editor at
  // the larger offset, slots 7, 31 and 36 are in zones 2, 4 and 6 and open it at the smaller one.
  // The clicked input thus stays uncovered.
  const Case cases[] = {
      {6, false, 1280, 12345}, {7, false, 1280, 2715}, {30, false, 1280, 12345}, {31, false, 1280, 2715},
      {6, true, 1280, 10650},  {7, true, 1280, 1020},  {30, true, 1280, 10650},  {31, true, 1280, 1020},
      {13, false, 1024, 12345}, {36, true, 1024, 1020},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("slot " + std::to_string(c.slot) + (c.limitEntry ? " limit entry" : " input mask") + " at " +
                 std::to_string(c.resolution));
    open({.level = 5, .resolution = c.resolution});
    // The bounds and the level differ from each other and from the defaults, so a mix-up among the
    // fields of the limit entry would be noticed.
    preset(c.slot, 20, 300, 4, -50, 400);
    if (c.limitEntry) enterLimitMode();
    // The design position is scaled with the screen: at 1024 the mask for slot 13 is expected at
    // 0.8 * 12345 = 9876.
    const float expected = MGlobal::FaktorX * c.designLeft;
    click(c.slot);

    if (c.limitEntry) {
      auto& e = p().IniEingabe;
      EXPECT_FLOAT_EQ(e.Left(), expected);
      EXPECT_TRUE(e.Offen());
      EXPECT_TRUE(e.Visible());
      EXPECT_TRUE(e.HasFocus());
      EXPECT_EQ(e.Objekt(), &p().SollWert(c.slot));
      EXPECT_EQ(p().AktSollwert, c.slot);
      EXPECT_EQ(e.AbsMin(), -50);
      EXPECT_EQ(e.AbsMax(), 400);
      EXPECT_EQ(e.MinWert(), 20);
      EXPECT_EQ(e.MaxWert(), 300);
      EXPECT_EQ(e.Stufe(), 4);
      EXPECT_EQ(e.Parameter1(), "param_i1");
      EXPECT_EQ(e.Parameter2(), "param_i2");
      EXPECT_FALSE(p().Eingabemaske.Offen());
    } else {
      auto& m = p().Eingabemaske;
      EXPECT_FLOAT_EQ(m.Left(), expected);
      EXPECT_TRUE(m.Offen());
      EXPECT_TRUE(m.Visible());
      EXPECT_EQ(m.Objekt(), &p().SollWert(c.slot));
      EXPECT_EQ(p().AktSollwert, 0) << "only the limit entry sets AktSollwert";
      EXPECT_FALSE(p().IniEingabe.Offen());
    }
    // While an editor is open, the inputs and the footer are locked together. This is what keeps a
    // second editor from opening and the page from being left.
    for (int s = 1; s <= 36; ++s) EXPECT_FALSE(p().SollWert(s).Enabled()) << "slot " << s;
    for (int n = 1; n <= 11; ++n) {
      EXPECT_FALSE(key(n).aktiv) << "key " << n;
      EXPECT_EQ(key(n).farbe, kGrau) << "key " << n;
    }
    EXPECT_FALSE(p().WerteGeaendert);
    EXPECT_THAT(boxes->texts, ::testing::IsEmpty());
    EXPECT_THAT(reporter->procedures(), ::testing::IsEmpty());
  }
}

TEST_F(Editing, WithoutOperatingPermissionAClickOnlyShowsTheRefusal) {
  open({.level = 5, .permission = false});
  const auto keysBefore = footer();
  // Slot 8 is hidden at first, so the helper presses the zone key before the click. That key works
  // without operating permission; only the editing is refused.
  click(8);
  EXPECT_THAT(boxes->texts, ::testing::ElementsAre("Bedienung gesperrt"));
  EXPECT_FALSE(p().Eingabemaske.Offen());
  EXPECT_FALSE(p().Eingabemaske.Visible());
  for (int s = 1; s <= 36; ++s) EXPECT_TRUE(p().SollWert(s).Enabled()) << "slot " << s;
  EXPECT_EQ(footer(), keysBefore);
  EXPECT_FALSE(p().WerteGeaendert);
  EXPECT_FALSE(p().AenderungAktiv);

  // The same in limit-entry mode: the level does not matter.
  enterLimitMode();
  click(8);
  // The count includes the message from the first click, so the second click added exactly one.
  EXPECT_EQ(boxes->texts.size(), 2u);
  EXPECT_FALSE(p().IniEingabe.Offen());
  EXPECT_EQ(p().AktSollwert, 0);
}

TEST_F(Editing, NoSecondEditorWhileOneIsOpen) {
  for (bool limitEntry : {false, true}) {
    SCOPED_TRACE(limitEntry ? "limit entry open" : "input mask open");
    open({.level = 5});
    if (limitEntry) enterLimitMode();
    click(1);
    // Taken after the editor has opened, so the footer is already locked in this snapshot and must
    // stay that way.
    const auto keysBefore = footer();
    const float maskLeft = p().Eingabemaske.Left(), entryLeft = p().IniEingabe.Left();
    const int16_t aktBefore = p().AktSollwert;

    // The inputs are disabled, so a click on one never arrives; and were the handler raised
    // anyway, it would open nothing.
    click(8);
    // Calls the handler directly, past the disabled input that would swallow the click. This tests
    // the handler's own check for an open editor.
    p().Sollwert_MouseDown(8, 1, 0, 10, 10);
    EXPECT_EQ(p().Eingabemaske.Offen(), !limitEntry);
    EXPECT_EQ(p().IniEingabe.Offen(), limitEntry);
    EXPECT_EQ(p().Eingabemaske.Objekt(), limitEntry ? nullptr : &p().SollWert(1));
    EXPECT_FLOAT_EQ(p().Eingabemaske.Left(), maskLeft);
    EXPECT_FLOAT_EQ(p().IniEingabe.Left(), entryLeft);
    EXPECT_EQ(p().AktSollwert, aktBefore);
    EXPECT_EQ(footer(), keysBefore);
    EXPECT_THAT(boxes->texts, ::testing::IsEmpty());
    EXPECT_THAT(reporter->procedures(), ::testing::IsEmpty());
  }
}

// --- access control, end to end ----------------------------------------------------------------

TEST_F(Editing, ALockedSetPointCanBeChangedNeitherByClickNorByKnob) {
  // A set-point is locked when its Pass is greater than the user's level. With level 2, Pass 3 is
  // locked and Pass 2 is still open.
  open({.level = 2});
  preset(9, 0, 250, 3);   // zone 2, set-point 3: above the user's level
  preset(13, 0, 250, 3);  // zone 3, set-point 1: its knob
  preset(1, 0, 250, 2);   // zone 1, set-point 1: at the user's level
  ASSERT_FALSE(p().SollWert(9).Enabled());
  ASSERT_FALSE(p().SollWert(13).Enabled());
  const auto before = values();
  const auto keysBefore = footer();

  click(9);
  click(13);
  EXPECT_FALSE(p().Eingabemaske.Offen());
  EXPECT_EQ(footer(), keysBefore);

  // The knob of the locked set-point does not drag.
  p().Knopf(3).mouseDown(1, 0, 200, 100);
  p().Knopf(3).mouseMove(1, 0, 800, 100);
  p().Knopf(3).mouseUp(1, 0, 800, 100);
  // Nor does a drag that starts on a permitted knob and moves over the locked one.
  p().Knopf(1).mouseDown(1, 0, 200, 100);
  // The press belongs to knob 1, so a move arriving from knob 3 must not write slot 13 even though
  // a drag is under way.
  p().Knopf(3).mouseMove(1, 0, 800, 100);
  EXPECT_EQ(values(), before);
  EXPECT_FALSE(p().WerteGeaendert);
  EXPECT_EQ(footer(), keysBefore);
  p().Knopf(1).mouseUp(1, 0, 800, 100);

  // The set-point at the user's level opens.
  click(1);
  EXPECT_TRUE(p().Eingabemaske.Offen());
  EXPECT_THAT(reporter->procedures(), ::testing::IsEmpty());
}

TEST_F(Editing, AKnobDragNeedsPermissionANonZeroStartAndNoLimitEntryMode) {
  struct Case {
    const char* name;
    int16_t level;
    int16_t pass;
    bool limitMode;
    float pressX;
    bool permission = true;
  };
  const Case cases[] = {
      {"press at X = 0", 5, 0, false, 0},
      {"Pass above the level", 4, 5, false, 200},
      {"limit-entry mode", 5, 0, true, 200},
      {"a station without operating permission", 5, 0, false, 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open({.level = c.level, .permission = c.permission});
    preset(1, 0, 250, c.pass);
    if (c.limitMode) enterLimitMode();
    const auto before = values();
    p().Knopf(1).mouseDown(1, 0, c.pressX, 100);
    // Zero in KnopfStartX means that no drag is active. This is why a press at exactly X = 0
    // cannot start one.
    EXPECT_EQ(p().KnopfStartX, 0);
    // A distance of 480 twips would be 20 units at factor 1, far enough that a drag started by
    // mistake would change the value.
    p().Knopf(1).mouseMove(1, 0, c.pressX + 480, 100);
    EXPECT_EQ(values(), before);
    EXPECT_FALSE(p().WerteGeaendert);
    EXPECT_FALSE(p().AenderungAktiv);
  }
}

// --- the knob ---------------------------------------------------------------------------------

TEST_F(Editing, TheKnobWritesTheWholeUnitUnderTheMouse) {
  // At factor 1 a unit is 24 twips; the value is where the knob's left edge would be, measured
  // from the scale's start at 2460.
  struct Case {
    const char* name;
    float knobLeft, pressX, moveX;
    double min, max;
    int16_t expected;
  };
  // The value is (knobLeft + moveX - pressX - 2460) / 24, rounded half to even, then held to the
  // limits. From 2700 with a move from 300 to 276 this is 216 / 24 = 9. In the first crossed case
  // 2412 / 24 = 100.5 becomes 100, which is below Min and gives 120; in the second 250 is not
  // below Min but above Max and gives 80.
  const Case cases[] = {
      {"12 twips are half a unit, down to even 0", 2460, 100, 112, 0, 250, 0},
      {"36 twips are 1.5 units, up to even 2", 2460, 100, 136, 0, 250, 2},
      {"relative to the knob: 36 twips right of value 1", 2484, 100, 112, 0, 250, 2},
      {"a whole step back from value 10", 2700, 300, 276, 0, 250, 9},
      {"past the left end", 2460, 500, 100, 0, 250, 0},
      {"past the right end", 8460, 100, 2000, 0, 250, 250},
      {"against Min", 2460, 100, 124, 50, 200, 50},
      {"against Max", 8460, 100, 2000, 50, 200, 200},
      {"Min rounds half to even", 2460, 100, 124, 50.5, 200, 50},
      // With crossed limits a value between them is below Min and above Max: Min wins.
      {"crossed limits: between them Min wins", 4860, 100, 112, 120, 80, 120},
      {"crossed limits: above both is held to Max", 8460, 100, 112, 120, 80, 80},
  };
  open({.level = 3});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    preset(1, c.min, c.max, 3);
    // Set after the preset, so the calculation starts from the table's position and not from where
    // the panel last placed the knob.
    p().Knopf(1).Left(c.knobLeft);
    p().Knopf(1).mouseDown(1, 0, c.pressX, 100);
    p().Knopf(1).mouseMove(1, 0, c.moveX, 100);
    p().Knopf(1).mouseUp(1, 0, c.moveX, 100);
    EXPECT_EQ(p().SollWert(1).Value(), Variant(c.expected));
    EXPECT_EQ(p().SollWert(1).TextColor(), kMarkiert);
    EXPECT_EQ(p().KnopfStartX, 0);
    EXPECT_EQ(p().KnopfLetztX, 0);
    expectAcceptAndDiscardArmed();
  }
  EXPECT_THAT(reporter->procedures(), ::testing::IsEmpty());
}

TEST_F(Editing, TheKnobScaleFollowsTheScreenFactor) {
  open({.level = 3, .resolution = 1024});  // FaktorX 0.8: a unit is 19.2 twips
  ASSERT_FLOAT_EQ(MGlobal::FaktorX, 0.8f);
  preset(1, 0, 250, 0);
  // The start of the scale shrinks with the factor too: 0.8 * 2460 = 1968 twips stands for the
  // value 0.
  p().Knopf(1).Left(MGlobal::FaktorX * 2460);
  p().Knopf(1).mouseDown(1, 0, 100, 100);
  p().Knopf(1).mouseMove(1, 0, 100 + 96, 100);  // 96 twips = 5 units
  EXPECT_EQ(p().SollWert(1).Value(), Variant(int16_t{5}));
}

TEST_F(Editing, ARepeatedXWritesOnceAndMouseUpEndsTheDrag) {
  open({.level = 3});
  preset(1, 0, 250, 0);
  p().Knopf(1).Left(2460);
  p().Knopf(1).mouseDown(1, 0, 100, 100);
  EXPECT_EQ(p().KnopfStartX, 100);
  // The way from 100 to 340 is 240 twips, or 10 units.
  p().Knopf(1).mouseMove(1, 0, 340, 100);
  ASSERT_EQ(p().SollWert(1).Value(), Variant(int16_t{10}));

  // Something else changes the value; a purely vertical move must not write it back.
  p().SollWert(1).Value(Variant(int16_t{77}));
  // X is still 340, the position already written, so this move is ignored. Otherwise a trembling
  // hand would overwrite the 77 set in the meantime.
  p().Knopf(1).mouseMove(1, 0, 340, 300);
  EXPECT_EQ(p().SollWert(1).Value(), Variant(int16_t{77}));

  p().Knopf(1).mouseUp(1, 0, 340, 300);
  EXPECT_EQ(p().KnopfStartX, 0);
  // Without a press, moves do nothing.
  p().Knopf(1).mouseMove(1, 0, 900, 100);
  EXPECT_EQ(p().SollWert(1).Value(), Variant(int16_t{77}));

  // A new drag writes on its first move, even at the X the last drag ended with.
  p().Knopf(1).Left(2460);
  p().Knopf(1).mouseDown(1, 0, 100, 100);
  // The same X as in the first drag. It writes because releasing the button also cleared the
  // remembered last X.
  p().Knopf(1).mouseMove(1, 0, 340, 100);
  EXPECT_EQ(p().SollWert(1).Value(), Variant(int16_t{10}));
}

TEST_F(Editing, DraggingTheKnobOfZone3ChangesOnlySlot13) {
  open({.level = 3});
  preset(13, 0, 250, 0);
  const auto before = values();
  std::vector<uint32_t> colours;
  for (int s = 1; s <= 36; ++s) colours.push_back(p().SollWert(s).TextColor());
  // Position 1 is not a multiple of 15 twips, so a marker cut to whole pixels cannot end up there
  // by chance. Any marker still at 1 was not placed again.
  for (int z = 1; z <= 6; ++z) p().Knopf(z).Left(1), p().Blau(z).Left(1), p().Rot(z).Left(1);

  p().Knopf(3).Left(2460);
  p().Knopf(3).mouseDown(1, 0, 100, 100);
  // The distance is given in units: 24 twips times 150. Zone 3 begins at slot (3 - 1) * 6 + 1 =
  // 13.
  p().Knopf(3).mouseMove(1, 0, 100 + 24 * 150, 100);

  for (int s = 1; s <= 36; ++s) {
    if (s == 13) continue;
    EXPECT_EQ(p().SollWert(s).Value(), before[s - 1]) << "slot " << s;
    EXPECT_EQ(p().SollWert(s).TextColor(), colours[s - 1]) << "slot " << s;
  }
  EXPECT_EQ(p().SollWert(13).Value(), Variant(int16_t{150}));
  EXPECT_EQ(p().SollWert(13).TextColor(), kMarkiert);
  // Every marker is placed anew; the dragged knob jumps to its new value (cut to pixels).
  for (int z = 1; z <= 6; ++z) {
    EXPECT_NE(p().Knopf(z).Left(), 1) << "knob " << z;
    EXPECT_NE(p().Blau(z).Left(), 1) << "blue " << z;
    EXPECT_NE(p().Rot(z).Left(), 1) << "red " << z;
  }
  // 2460 + 3600 = 6060 twips is exactly 404 pixels, so the cut takes nothing away here.
  EXPECT_EQ(p().Knopf(3).Left(), MGlobal::KorrekturTwipPix(2460 + 150 * 24, -1, 15, 15));
  expectAcceptAndDiscardArmed();
  // The runtime sees nothing until the change is accepted.
  EXPECT_EQ(CInt(runtime(3).at(0)), 103);
}

// --- the input mask ---------------------------------------------------------------------------

TEST_F(Editing, AnAcceptedEditWritesTheRuntimeAndRaisesTheChangeMarker) {
  open({.level = 3});
  preset(7, 0, 300, 0);
  click(7);
  ASSERT_TRUE(p().Eingabemaske.Offen());

  // A value outside the input's limits is refused by the keypad: nothing changes.
  type("400");
  // 102 is still the runtime's value for zone 2, so the refused 400 never reached the input.
  EXPECT_EQ(p().SollWert(7).Value(), Variant(int16_t{102}));
  EXPECT_FALSE(p().WerteGeaendert);
  EXPECT_FALSE(p().Eingabemaske.Meldung().empty());

  // Empties the keypad, so the next number does not depend on what the refused entry left there.
  p().Eingabemaske.press("clear");
  type("150");
  expectAcceptAndDiscardArmed();
  EXPECT_EQ(CDbl(p().SollWert(7).Value()), 150);

  p().Eingabemaske.close();
  EXPECT_FALSE(p().Eingabemaske.Offen());
  EXPECT_FALSE(p().Eingabemaske.Visible());
  for (int s = 1; s <= 36; ++s) EXPECT_TRUE(p().SollWert(s).Enabled()) << "slot " << s;
  // Closing the mask frees the inputs but not the rest of the footer, because the change is still
  // neither accepted nor discarded.
  expectAcceptAndDiscardArmed();

  // Accepting writes whole zone arrays, so the elements that were not edited must be written back
  // with their old values.
  p().Fußzeile.click(10);
  const Variant zone2 = runtime(2);
  EXPECT_EQ(CDbl(zone2.at(0)), 150);
  EXPECT_EQ(CDbl(zone2.at(1)), 5) << "the other elements go back unchanged";
  EXPECT_EQ(CDbl(runtime(1).at(0)), 101);
  // The marker went from 0 to 1 together with the values, which tells the runtime that set-points
  // have changed.
  EXPECT_EQ(image->read(changeMarkerVariable()), Variant(int16_t{1}));
  EXPECT_FALSE(p().WerteGeaendert);
  EXPECT_FALSE(p().AenderungAktiv);
  // Key 11 gets its normal picture back and stays usable, since outside a pending change it serves
  // another purpose.
  EXPECT_NE(key(11).grafik, "Standard\\ESC.wmf");
  EXPECT_TRUE(key(11).aktiv);
  EXPECT_THAT(reporter->procedures(), ::testing::IsEmpty());
}

TEST_F(Editing, ADiscardedEditLeavesTheRuntimeAlone) {
  open({.level = 3});
  preset(7, 0, 300, 0);
  const Variant zone2Before = runtime(2);
  click(7);
  type("150");
  p().Eingabemaske.close();
  expectAcceptAndDiscardArmed();

  // Discarding reads the inputs again from the runtime, so the typed 150 gives way to 102 and the
  // marker is never raised.
  p().Fußzeile.click(11);
  EXPECT_EQ(runtime(2), zone2Before);
  EXPECT_EQ(image->read(changeMarkerVariable()), Variant(int16_t{0}));
  EXPECT_EQ(p().SollWert(7).Value(), Variant(int16_t{102})) << "read back from the runtime";
  EXPECT_FALSE(p().WerteGeaendert);
  EXPECT_FALSE(p().AenderungAktiv);
  EXPECT_EQ(key(11).grafik, "Standard\\F_Exit_1280.gif");
}

TEST_F(Editing, ClosingTheMaskWithoutAChangeUnlocksTheFooter) {
  open({.level = 3});
  const auto keysBefore = footer();
  // Slot 20 belongs to zone 4, so its zone key is pressed first. The footer must come out equal
  // all the same.
  click(20);
  p().Eingabemaske.close();
  EXPECT_FALSE(p().Eingabemaske.Offen());
  EXPECT_FALSE(p().WerteGeaendert);
  EXPECT_FALSE(p().AenderungAktiv);
  EXPECT_EQ(footer(), keysBefore);
}

TEST_F(Editing, ClosingTheMaskKeepsAPendingKnobChangeArmed) {
  open({.level = 3});
  preset(1, 0, 250, 0);
  p().Knopf(1).Left(2460);
  p().Knopf(1).mouseDown(1, 0, 100, 100);
  // 480 twips are 20 units, so slot 1 holds a changed value before the mask is opened on another
  // slot.
  p().Knopf(1).mouseMove(1, 0, 580, 100);
  p().Knopf(1).mouseUp(1, 0, 580, 100);
  ASSERT_EQ(p().SollWert(1).Value(), Variant(int16_t{20}));

  click(2);  // opens the mask on another set-point; nothing is typed
  p().Eingabemaske.close();
  // Closing looks at whether a change is pending on the panel, not whether this mask made one.
  // Unlocking the footer here would let the knob's change be left behind undecided.
  expectAcceptAndDiscardArmed();
  EXPECT_EQ(p().SollWert(1).TextColor(), kMarkiert) << "the change stays marked";

  p().Fußzeile.click(10);
  EXPECT_EQ(CDbl(runtime(1).at(0)), 20);
  EXPECT_EQ(p().SollWert(1).TextColor(), kSchwarz);
}

// --- the limit entry --------------------------------------------------------------------------

// A numeric locale with a decimal comma for the C++ streams (and, where the system has one,
// for the C library too), restored afterwards.
struct CommaLocale {
  struct Comma : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
  };
  // The new facet is owned by the locale built around it, so it is not deleted by hand. global()
  // returns the locale in force before, which is kept for the destructor.
  CommaLocale() : previous(std::locale::global(std::locale(std::locale::classic(), new Comma))) {
    // setlocale returns null for a name the system does not have, so the loop takes the first one
    // that works. If none does, the C library keeps its decimal point and the C++ streams alone
    // use the comma.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8"})
      if (std::setlocale(LC_NUMERIC, name)) break;
  }
  // The C library is set last because global() may change its locale as well when the restored one
  // has a name.
  ~CommaLocale() {
    std::locale::global(previous);
    std::setlocale(LC_NUMERIC, "C");
  }
  std::locale previous;
};

TEST_F(Editing, TheConfirmedLimitEntryBecomesThePresetAndUnlocksTheFooter) {
  open({.level = 5});
  preset(9, 0, 200, 2, -100, 400);
  enterLimitMode();
  // Taken in limit-entry mode, when key 4 is already green. Closing the entry must return to this
  // state and not to the normal footer.
  const auto keysBefore = footer();
  click(9);
  ASSERT_TRUE(p().IniEingabe.Offen());

  p().SollWert(1).TextColor(kMarkiert);  // a green mark does not survive the limit entry
  {
    // The comma is in force only while the limits are turned into text. A conversion that followed
    // the locale would give "12,5".
    CommaLocale comma;
    ASSERT_TRUE(p().IniEingabe.confirm(12.5, 180, 4));
  }
  const auto& r = p().ZonenTab(9);
  EXPECT_EQ(r.Min, 12.5);
  EXPECT_EQ(r.Max, 180);
  EXPECT_EQ(r.Pass, 4);
  EXPECT_EQ(r.abs_min, -100) << "the bounds are not the entry's to change";
  // Trimmed of the sign column, with a point whatever the locale.
  auto trimmed = [](std::string s) {
    // Str leaves a blank where a positive number has no minus sign, so 12.5 comes out as " 12.5".
    s.erase(0, s.find_first_not_of(' '));
    return s;
  };
  EXPECT_EQ(trimmed(p().SollWert(9).LowerLimitText()), "12.5");
  EXPECT_EQ(trimmed(p().SollWert(9).UpperLimitText()), "180");
  EXPECT_FALSE(p().IniEingabe.Offen());
  EXPECT_FALSE(p().IniEingabe.Visible());
  EXPECT_TRUE(p().SollWert(9).Enabled());
  for (int s = 1; s <= 36; ++s) EXPECT_EQ(p().SollWert(s).TextColor(), kSchwarz) << "slot " << s;
  EXPECT_EQ(footer(), keysBefore) << "unlocked again, key 4 still green";
  EXPECT_EQ(key(4).farbe, kGruen);
  // The slot number stays after the entry has closed, so AktSollwert alone does not tell whether
  // an entry is open.
  EXPECT_EQ(p().AktSollwert, 9);
}

TEST_F(Editing, ALimitEntryRaisingPassAboveTheUserLocksTheSetPointAtOnce) {
  open({.level = 5});
  preset(9, 0, 200, 2);
  enterLimitMode();
  click(9);
  ASSERT_TRUE(p().IniEingabe.Offen());
  // The entry itself offers levels up to 5; a level above the user's comes from a project
  // with more levels than the entry knows, and must lock at once all the same.
  p().IniEingabe.MinWert(10);
  p().IniEingabe.MaxWert(190);
  p().IniEingabe.Stufe(6);
  p().IniEingabe.EingabeFertig();

  EXPECT_EQ(p().ZonenTab(9).Pass, 6);
  // Level 6 is above the user's 5, so the set-point is locked as soon as the entry completes,
  // without a page change. Its neighbour in slot 8 stays open.
  EXPECT_FALSE(p().SollWert(9).Enabled());
  EXPECT_EQ(p().SollWert(9).TextColor(), kDunkelgrau);
  EXPECT_FALSE(p().BeschreibungSoll(9).Enabled());
  EXPECT_TRUE(p().SollWert(8).Enabled());

  // Out of limit-entry mode the locked set-point no longer opens anything.
  p().Fußzeile.click(4);
  ASSERT_FALSE(p().EingabeAktiv);
  click(9);
  EXPECT_FALSE(p().Eingabemaske.Offen());
  EXPECT_FALSE(p().IniEingabe.Offen());
}

TEST_F(Editing, AnOpenLimitEntryKeepsTheFocus) {
  open({.level = 5});
  p().IniEingabe.loseFocus();
  EXPECT_FALSE(p().IniEingabe.HasFocus()) << "a closed entry is left alone";

  enterLimitMode();
  click(3);
  // The open entry takes the focus straight back when it loses it, so the operator has to finish
  // it first.
  p().IniEingabe.loseFocus();
  EXPECT_TRUE(p().IniEingabe.HasFocus());
  EXPECT_THAT(reporter->procedures(), ::testing::IsEmpty());
}

TEST_F(Editing, ACompletionWithoutAnOpenedEntryIsReportedAndStillCloses) {
  open({.level = 5});
  ASSERT_EQ(p().AktSollwert, 0);
  // The entry is opened by hand, without a click, so AktSollwert stays 0. Each of the five steps
  // that needs a slot fails and is reported separately, and the steps that close the entry and
  // unlock the footer still run after them.
  p().IniEingabe.Offen(true);
  p().IniEingabe.Visible(true);
  p().IniEingabe.EingabeFertig();
  // Min, Max, Pass and the two limit texts have no slot 0.
  auto procedures = reporter->procedures();
  EXPECT_EQ(std::count(procedures.begin(), procedures.end(), "IniEingabe_EingabeFertig"), 5);
  EXPECT_FALSE(p().IniEingabe.Offen());
  EXPECT_FALSE(p().IniEingabe.Visible());
  EXPECT_TRUE(key(11).aktiv);
}

TEST_F(Editing, StoredLimitsSurviveANewPanel) {
  // Written before the panel is opened, since the panel reads the presets for its page while it
  // starts.
  createDatabase();
  open({.level = 5});
  ASSERT_EQ(p().ZonenTab(9).Max, 300) << "page 1 read from the database";
  enterLimitMode();
  click(9);  // zone 2, set-point 3
  ASSERT_TRUE(p().IniEingabe.confirm(12.5, 180, 4));

  // What reached the file: the one row changed, every other row as it was.
  const auto rows = storedRows();
  ASSERT_EQ(rows.size(), 24u * 6u);
  for (const auto& r : rows) {
    // Slot 9 is zone 2, and its offset is (9 - 1) % 6 = 2, counted from 0. The row is found by
    // variable name and offset together.
    const bool edited = r.var_name == setPointVariable(2) && r.offset_or_bitno == 2;
    SCOPED_TRACE(r.var_name + " " + std::to_string(*r.offset_or_bitno));
    EXPECT_EQ(*r.Min, edited ? 12.5 : 0);
    EXPECT_EQ(*r.Max, edited ? 180 : 300);
    EXPECT_EQ(*r.Pass, edited ? 4 : 0);
    EXPECT_EQ(*r.abs_min, -100);
    EXPECT_EQ(*r.abs_max, 500);
  }

  // A new panel, for a user below the new level, reads them back and locks the set-point.
  open({.level = 3});
  EXPECT_EQ(p().ZonenTab(9).Min, 12.5);
  EXPECT_EQ(p().ZonenTab(9).Max, 180);
  EXPECT_EQ(p().ZonenTab(9).Pass, 4);
  EXPECT_EQ(p().SollWert(9).LowerLimitText(), " 12.5");
  EXPECT_EQ(p().SollWert(9).UpperLimitText(), " 180");
  // The stored level 4 is above this user's 3, so the lock is in place from the start.
  EXPECT_FALSE(p().SollWert(9).Enabled());
  EXPECT_EQ(p().ZonenTab(8).Max, 300);
  EXPECT_TRUE(p().SollWert(8).Enabled());
  EXPECT_THAT(reporter->procedures(), ::testing::IsEmpty());
}

// --- the zone key -----------------------------------------------------------------------------

TEST_F(Editing, TheZoneKeySwitchesBetweenNormalAndServiceView) {
  open({.level = 0});
  ASSERT_FALSE(p().SollWert(20).Visible());
  // Made visible by hand, so that hiding it by the key can be observed at all.
  p().Fehler(4).Visible(true);  // a fault shown by the refresh

  p().Key(4).click();
  EXPECT_TRUE(p().ZonenMarke(4));
  ASSERT_TRUE(p().Key(4).Picture());
  EXPECT_EQ(p().Key(4).Picture()->name, "Tavrel\\Tavrel_Look_1280.gif");
  // Zone 4 owns slots 19 to 24. Set-point 1 in slot 19 is visible in both views, so the key
  // switches the other five.
  for (int s = 20; s <= 24; ++s) {
    EXPECT_TRUE(p().SollWert(s).Visible()) << "slot " << s;
    EXPECT_TRUE(p().BeschreibungSoll(s).Visible()) << "slot " << s;
  }
  EXPECT_FALSE(p().Zustand(4).Visible());
  EXPECT_FALSE(p().Fehler(4).Visible());
  EXPECT_FALSE(p().ZonenMarke(3));
  EXPECT_FALSE(p().SollWert(26).Visible()) << "other zones are left alone";

  p().Key(4).click();
  EXPECT_FALSE(p().ZonenMarke(4));
  ASSERT_TRUE(p().Key(4).Picture());
  EXPECT_EQ(p().Key(4).Picture()->name, "Tavrel\\Tavrel_Service_1280.gif");
  for (int s = 20; s <= 24; ++s) {
    EXPECT_FALSE(p().SollWert(s).Visible()) << "slot " << s;
    EXPECT_FALSE(p().BeschreibungSoll(s).Visible()) << "slot " << s;
  }
  EXPECT_TRUE(p().SollWert(19).Visible()) << "set-point 1 is never touched";
  EXPECT_TRUE(p().BeschreibungSoll(19).Visible());
  EXPECT_TRUE(p().Zustand(4).Visible());
  // Switching back does not show the fault text again, because the zone may be free of faults by
  // now.
  EXPECT_FALSE(p().Fehler(4).Visible()) << "the refresh decides about the fault text";
  EXPECT_THAT(reporter->procedures(), ::testing::IsEmpty());
}

TEST_F(Editing, AZoneKeyWhosePictureIsMissingStillSwitches) {
  open({.level = 0});
  pictures->fail("Tavrel_Look_1280.gif");
  p().Key(2).click();
  EXPECT_TRUE(p().ZonenMarke(2));
  // The key ends up without a picture, but the view has switched, so a picture that fails to load
  // does not stop the steps after it.
  EXPECT_FALSE(p().Key(2).Picture());
  EXPECT_TRUE(p().SollWert(8).Visible());
  EXPECT_EQ(boxes->texts.size(), 1u) << "the picture loader tells the operator";
}

TEST_F(Editing, AZoneKeyShowsWhatThePresentationLeftLocked) {
  open({.level = 1});
  preset(10, 0, 100, 4);
  p().Key(2).click();
  EXPECT_TRUE(p().SollWert(10).Visible());
  // The key changes visibility only. The lock and the grey colour come from Pass 4 against level 1
  // and must survive it.
  EXPECT_FALSE(p().SollWert(10).Enabled());
  EXPECT_EQ(p().SollWert(10).TextColor(), kDunkelgrau);
}

}  // namespace
}  // namespace tavrel
