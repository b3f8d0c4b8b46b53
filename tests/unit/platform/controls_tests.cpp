// The controls: input only while enabled and visible (with their containers), properties
// by name, change marks, and the language text's resolution.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

#include "TestSupport.h"
#include "platform/controls/Properties.h"
#include "platform/runtime/VisiWin.h"
#include "platform/system/Services.h"

namespace tavrel {
namespace {

using testing::errorOf;
using VisiWinStudioLib::VWSKey;
using VisiWinStudioLib::VWSVarIn;
using VWSLanguageLib::VWSIndex;
using VWSLanguageLib::VWSLangSelect;

// Each way a control can be out of reach of the operator.
struct Reach {
  const char* name;
  // The first two flags are the control's own, the other two belong to the picture box it sits in.
  bool visible, enabled, boxVisible, boxEnabled;
  // The expected outcome is written out by hand, so the test does not repeat the rule it checks.
  bool reaches;
};
// The first row has all four flags true. Every further row turns off exactly one, so a failing row
// names the single condition that was not honoured.
const Reach kReach[] = {
    {"shown and enabled", true, true, true, true, true},
    {"disabled", true, false, true, true, false},
    {"hidden", false, true, true, true, false},
    {"container hidden", true, true, false, true, false},
    {"container disabled", true, true, true, false, false},
};

// A template, because input fields, keys and images all go through the same setup. The box is
// passed on by address, so callers declare it before the control and it is destroyed after it.
template <class C>
void place(C& c, vb::PictureBox& box, const Reach& r) {
  c.Container(&box);
  c.Visible(r.visible);
  c.Enabled(r.enabled);
  box.Visible(r.boxVisible);
  box.Enabled(r.boxEnabled);
}

// Sends five mouse or click events through three kinds of control per row and counts how many
// reach a handler. The controls are built anew for every row, so no flag or handler carries over.
TEST(Input, OnlyControlsWithinReachRaiseEvents) {
  for (const auto& r : kReach) {
    SCOPED_TRACE(r.name);
    vb::PictureBox box;
    int events = 0;

    VWSVarIn in;
    in.identify("SollWert", 7);
    place(in, box, r);
    int16_t gotIndex = 0;
    float gotX = 0;
    // The x coordinate is kept as well as counted, to show that the event arguments arrive and not
    // just the call.
    in.MouseDown = [&](int16_t i, int16_t, int16_t, float x, float) { ++events, gotIndex = i, gotX = x; };
    in.mouseDown(1, 0, 120, 30);

    VWSKey key;
    key.identify("Key", 3);
    place(key, box, r);
    key.Click = [&](int16_t i) { ++events, gotIndex = i; };
    key.click();

    vb::Image knob;
    knob.identify("Knopf", 2);
    place(knob, box, r);
    knob.MouseDown = [&](int16_t, int16_t, int16_t, float, float) { ++events; };
    // All three image events share one counting handler, so press, move and release add one each.
    knob.MouseMove = knob.MouseDown;
    knob.MouseUp = knob.MouseDown;
    knob.mouseDown(1, 0, 0, 0);
    knob.mouseMove(1, 0, 0, 0);
    knob.mouseUp(1, 0, 0, 0);

    // One event from the input, one from the key and three from the image make 5. A control out of
    // reach must raise none, so a partial count fails in both cases.
    EXPECT_EQ(events, r.reaches ? 5 : 0);
    if (r.reaches) {
      // Only the input's handler writes gotX, so 120 is the x given to in.mouseDown(1, 0, 120,
      // 30).
      EXPECT_EQ(gotX, 120);
    }
  }
}

// The second argument of identify comes back as the first argument of the event: 36 in, 36 out.
// The button, here 2, follows as the second argument, so a mix-up of the two would show.
TEST(Input, EventIndexIsTheArrayIndex) {
  VWSVarIn in;
  in.identify("SollWert", 36);
  int16_t index = 0, button = 0;
  in.MouseDown = [&](int16_t i, int16_t b, int16_t, float, float) { index = i, button = b; };
  in.mouseDown(2, 0, 0, 0);
  EXPECT_EQ(index, 36);
  EXPECT_EQ(button, 2);
  in.MouseDown = nullptr;
  in.mouseDown(1, 0, 0, 0);  // no handler: nothing happens
}

// Values written by name are read back through both the typed accessor and Get. Get answers in the
// property's own type and not in the type that was passed: Font.Size goes in as the int16_t 12 and
// comes out as the float 12.
TEST(ByName, PropertiesOfEachControl) {
  VWSVarIn in;
  in.Let("Value", Variant(190.5));
  in.Let("Font.Size", Variant(int16_t{12}));
  in.Let("Height", Variant(int16_t{300}));
  // A numeric property also takes a text that reads as a number: "150" becomes 150.0f.
  in.Let("Left", Variant("150"));
  // A text property keeps its text as given, including the leading blank.
  in.Let("UpperLimitText", Variant(" 300"));
  EXPECT_EQ(in.Value(), Variant(190.5));
  EXPECT_EQ(in.Get("Value"), Variant(190.5));
  EXPECT_EQ(in.Font().Size, 12.0f);
  EXPECT_EQ(in.Get("Font.Size"), Variant(12.0f));
  EXPECT_EQ(in.Get("Height"), Variant(300.0f));
  EXPECT_EQ(in.Left(), 150.0f);
  EXPECT_EQ(in.UpperLimitText(), " 300");

  VWSIndex text;
  text.Let("FontClass", Variant("Klein"));
  text.Let("Alignment", Variant(int16_t{2}));
  text.Let("Width", Variant(1200.0));
  EXPECT_EQ(text.FontClass(), "Klein");
  EXPECT_EQ(text.Get("FontClass"), Variant("Klein"));
  EXPECT_EQ(text.Alignment(), 2);
  EXPECT_EQ(text.Get("Alignment"), Variant(int16_t{2}));
  EXPECT_EQ(text.Get("Width"), Variant(1200.0f));
  EXPECT_EQ(text.TypeName(), "VWSIndex");
  // A known name with a value that can't be converted raises a type mismatch, which is a different
  // error from the one for an unknown name.
  EXPECT_EQ(errorOf([&] { text.Let("Alignment", Variant("links")); })->Number(), Err::TypeMismatch);
}

// Runs every kind of control through the base class, so the check covers the lookup by name that
// each type provides. Reading and writing must fail alike.
TEST(ByName, UnknownNamesRaise438) {
  VWSVarIn in;
  VWSKey key;
  VWSIndex text;
  vb::Label label;
  vb::Shape shape;
  vb::Image image;
  vb::Control* controls[] = {&in, &key, &text, &label, &shape, &image};
  for (vb::Control* c : controls) {
    SCOPED_TRACE(c->TypeName());
    // Three ways to miss: an unknown name, a known prefix with an unknown rest, and an empty name.
    for (const char* name : {"Farbe", "Font.Farbe", ""}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(errorOf([&] { c->Get(name); })->Number(), Err::NoSuchMember);
      EXPECT_EQ(errorOf([&] { c->Let(name, Variant(int16_t{1})); })->Number(), Err::NoSuchMember);
    }
  }
  // FontClass is a valid name on VWSIndex, so these two lines show that a name is looked up per
  // control type and not in one common list.
  EXPECT_EQ(errorOf([&] { key.Get("FontClass"); })->Number(), Err::NoSuchMember);
  EXPECT_EQ(errorOf([&] { in.Let("FontClass", Variant("x")); })->Number(), Err::NoSuchMember);
}

// Every setter runs twice with the same value. The first call must mark its property, the second
// must mark nothing at all.
TEST(ChangeMarks, SetOnlyWhenTheValueChanges) {
  VWSVarIn in;
  VWSIndex text;
  VWSKey key;
  // One setter call, with the control it acts on and the mark it must leave. The lambdas hold
  // references to the controls above, so the table can't outlive them.
  struct Step {
    const char* name;
    vb::Control* control;
    vb::Prop prop;
    std::function<void()> set;
  };
  // Created once outside the setter, so that both calls pass the same picture and the second one
  // counts as no change.
  auto picture = std::make_shared<Picture>();
  // The order of the first two rows matters. The first leaves the int16_t 200 behind, and the
  // second then sets the double 200.0, which still counts as a change because the type differs.
  const Step steps[] = {
      {"Value", &in, vb::Prop::Value, [&] { in.Value(Variant(int16_t{200})); }},
      {"Value same number, other type", &in, vb::Prop::Value, [&] { in.Value(Variant(200.0)); }},
      {"UpperLimitText", &in, vb::Prop::UpperLimit, [&] { in.UpperLimitText(" 300"); }},
      {"LowerLimitText", &in, vb::Prop::LowerLimit, [&] { in.LowerLimitText(" 0"); }},
      {"TextColor", &in, vb::Prop::TextColor, [&] { in.TextColor(0x00FF00); }},
      {"Enabled", &in, vb::Prop::Enabled, [&] { in.Enabled(false); }},
      {"Font.Size", &in, vb::Prop::FontSize, [&] { in.Let("Font.Size", Variant(10.0)); }},
      {"TextRef", &text, vb::Prop::TextRef, [&] { text.TextRef("@Tavrel.10"); }},
      {"Color", &text, vb::Prop::Color, [&] { text.Color(0x0000FF); }},
      {"FontClass", &text, vb::Prop::FontClass, [&] { text.FontClass("Gross"); }},
      {"Alignment", &text, vb::Prop::Alignment, [&] { text.Alignment(1); }},
      {"Picture", &key, vb::Prop::Picture, [&] { key.Picture(picture); }},
      {"Top", &key, vb::Prop::Top, [&] { key.Top(45); }},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.control->clearChanged();
    s.set();
    EXPECT_TRUE(s.control->changed(s.prop));
    s.control->clearChanged();
    s.set();
    // Stricter than asking for the one property: a repeated set must not mark some other property
    // either.
    EXPECT_FALSE(s.control->anyChanged());
  }
}

// Controls with equal values share one state; each still changes on its own.
TEST(SharedState, EqualControlsShareAndAChangeStaysWithItsControl) {
  // The pool is shared by the whole process and may already hold states, so the checks below
  // compare against this starting size and not against zero.
  const std::size_t before = StatePool::size();
  {
    // The inner block ends the life of all inputs before the last check of the pool size.
    std::vector<std::unique_ptr<VWSVarIn>> inputs;
    for (int i = 0; i < 50; ++i) {
      auto in = std::make_unique<VWSVarIn>();
      in->identify("SollWert", 7);
      in->Move(100, 200, 300, 400);
      in->Value(Variant(215.5));
      in->UpperLimitText("250");
      in->share();  // as the host does once it has sent a change
      inputs.push_back(std::move(in));
    }
    // Fifty inputs, the states of one: frame, font and values (and the defaults met on the way).
    EXPECT_LE(StatePool::size() - before, 8u);

    VWSVarIn& first = *inputs[0];
    VWSVarIn& second = *inputs[1];
    first.Value(Variant(230.0));
    first.Left(150);
    // The two setters above took the control off its shared state. It has no identity while it is
    // being edited, and gets one again from share().
    EXPECT_EQ(first.identity(), nullptr) << "a control edits a draft of its own";
    first.share();
    // Same identity means same shared state, so after its edits the first input must have parted
    // from the second.
    EXPECT_NE(first.identity(), second.identity());
    EXPECT_EQ(first.Value(), Variant(230.0));
    EXPECT_EQ(second.Value(), Variant(215.5));
    EXPECT_EQ(first.Left(), 150);
    EXPECT_EQ(second.Left(), 100);
    EXPECT_EQ(second.key(), "SollWert(7)");
    // Measured while the first input still holds states that no other input uses. Once it returns
    // to the common values these must leave the pool, so the size has to drop below this figure.
    const std::size_t changed = StatePool::size();
    first.Value(Variant(215.5));  // back to what the others have: their state again
    first.Left(100);
    first.share();
    EXPECT_EQ(first.identity(), second.identity());
    EXPECT_LT(StatePool::size(), changed);
  }
  EXPECT_EQ(StatePool::size(), before);  // nothing kept once the controls are gone
}

// The second Move changes the top from 20 to 25 and the height from 40 to 45, and repeats left 10
// and width 30. Only the two that differ may be marked, since marks decide what is sent on.
TEST(SharedState, MoveMarksOnlyTheCoordinatesThatChanged) {
  vb::Shape s;
  s.Move(10, 20, 30, 40);
  s.clearChanged();
  s.Move(10, 25, 30, 45);
  EXPECT_FALSE(s.changed(vb::Prop::Left));
  EXPECT_TRUE(s.changed(vb::Prop::Top));
  EXPECT_FALSE(s.changed(vb::Prop::Width));
  EXPECT_TRUE(s.changed(vb::Prop::Height));
  s.clearChanged();
  // Repeating the very same coordinates leaves no mark, yet the values of the last real move stay
  // in place.
  s.Move(10, 25, 30, 45);
  EXPECT_FALSE(s.anyChanged());
  EXPECT_EQ(s.Top(), 25);
  EXPECT_EQ(s.Height(), 45);
}

// One handler wired to the elements of an array reaches each with its own index.
TEST(SharedState, AnEventCopiedToSeveralControlsKeepsEachIndex) {
  // The array runs from 1 to 3, and identify on the array gives every element its own index.
  vb::ControlArray<vb::Image, 1, 3> knobs;
  knobs.identify("Knopf");
  std::vector<int> got;
  // The handler itself knows no index. It records the one passed in, which must come from the
  // element that raised the event and not from the last one wired.
  vb::MouseEvent down = [&](int16_t i, int16_t, int16_t, float, float) { got.push_back(i); };
  for (int i = 1; i <= 3; ++i) knobs(i).MouseDown = down;
  knobs(3).mouseDown(1, 0, 0, 0);
  knobs(1).mouseDown(1, 0, 0, 0);
  // Removing the handler from one element leaves the copies held by the others alone, so only 3
  // and 1 are recorded, in the order of the presses.
  knobs(2).MouseDown = nullptr;
  knobs(2).mouseDown(1, 0, 0, 0);
  EXPECT_EQ(got, (std::vector<int>{3, 1}));
}

// A surface with three controls on it, numbered 1..3 in the order they were added.
struct Surface {
  vb::UserControl surface;
  vb::Label a, b;
  vb::Shape c;
  std::vector<int> taken;  // numbers handed out by the last take, in order
  // Counts the calls of onFirstMark, which is raised when a mark enters an empty index.
  int firstMarks = 0;
  // Setting up the controls may leave marks of its own. The constructor takes these away and then
  // zeroes the counter, so a test starts with an empty index and no first mark. The callback
  // captures this, so a Surface must stay where it was built and not be copied.
  Surface() {
    a.identify("A", 0), b.identify("B", 0), c.identify("C", 1);
    surface.add(a), surface.add(b), surface.add(c);
    surface.changes().onFirstMark = [this] { ++firstMarks; };
    take();
    firstMarks = 0;
  }
  // Notes the number of each control before calling the optional hook, so a hook that changes
  // controls does not disturb the record. The default hook is an empty function, which would throw
  // if called, hence the test for it.
  std::vector<int> take(const std::function<void(vb::Control&)>& also = {}) {
    taken.clear();
    surface.takeChanges([&](vb::Control& x) {
      taken.push_back(x.number());
      if (also) also(x);
    });
    return taken;
  }
};

// Number 0 is the surface itself, and its controls follow from 1. Lookup by number is the reverse,
// and a number past either end gives null instead of an error.
TEST(ChangeIndex, NumbersByAddOrderAndTheSurfaceIsZero) {
  Surface s;
  EXPECT_EQ(s.surface.number(), 0);
  EXPECT_EQ(s.a.number(), 1);
  EXPECT_EQ(s.c.number(), 3);
  EXPECT_EQ(s.surface.byNumber(0), &s.surface);
  EXPECT_EQ(s.surface.byNumber(2), &s.b);
  EXPECT_EQ(s.surface.byNumber(4), nullptr);
  EXPECT_EQ(s.surface.byNumber(-1), nullptr);
  vb::Label loose;
  // A control that was added to no surface has the number -1, which can't be confused with the
  // surface's 0.
  EXPECT_EQ(loose.number(), -1);
  loose.Caption("x");  // a control on no surface keeps its marks to itself
  EXPECT_TRUE(loose.changed(vb::Prop::Caption));
}

// C is marked first, then A, then both again, and the surface last. The second marks add no
// entries and do not reorder the list, so it reads 3, 1, 0.
TEST(ChangeIndex, ListsEachMarkedControlOnceInMarkingOrder) {
  Surface s;
  EXPECT_TRUE(s.surface.changes().empty());
  s.c.FillColor(0x0000FF);
  s.a.Caption("200");
  s.c.BorderColor(0x0000FF);
  s.a.Caption("201");
  s.b.Caption("");  // unchanged: not listed
  s.surface.Width(9000);
  EXPECT_THAT(s.surface.changes().numbers(), ::testing::ElementsAre(3, 1, 0));
  // The callback came once for the whole batch, at C's first mark, when the index was still empty.
  EXPECT_EQ(s.firstMarks, 1);
  std::map<int, vb::PropSet> seen;
  // Calls takeChanges directly because the marks have to be read inside the callback. They are
  // gone once the take is over.
  s.surface.takeChanges([&](vb::Control& x) { seen[x.number()] = x.changedProps(); });
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[3].test(size_t(vb::Prop::FillColor)) && seen[3].test(size_t(vb::Prop::BorderColor)));
  // C carries two different properties. A was given two captions in a row, which make a single
  // mark.
  EXPECT_EQ(seen[3].count(), 2u);
  EXPECT_EQ(seen[1].count(), 1u);
  // Taken: marks gone, index empty, and the next mark is a first mark again.
  EXPECT_FALSE(s.a.anyChanged() || s.c.anyChanged() || s.surface.anyChanged());
  EXPECT_TRUE(s.surface.changes().empty());
  EXPECT_TRUE(s.take().empty());
  s.b.Caption("x");
  EXPECT_EQ(s.firstMarks, 2);
  EXPECT_THAT(s.take(), ::testing::ElementsAre(2));
}

// Adding a control has to pick up marks it already carries, or they would stay unseen by the
// surface. The quiet control was added first and takes number 1, but has nothing to report, so
// only number 2 is listed.
TEST(ChangeIndex, MarksMadeBeforeTheControlWasPlacedAreListed) {
  vb::UserControl surface;
  vb::Label early, quiet;
  early.Caption("set before");
  surface.add(quiet);
  surface.add(early);
  EXPECT_THAT(surface.changes().numbers(), ::testing::ElementsAre(2));
}

TEST(ChangeIndex, MarksMadeWhileTakingStayForTheNextTake) {
  Surface s;
  s.a.Caption("1");
  s.b.Caption("1");
  // While A is handed over it changes itself again and C, which was not marked.
  EXPECT_THAT(s.take([&](vb::Control& x) {
                // Both changes are made in the middle of the pass. A must not be handed over a
                // second time and C must not join this pass, or a handler that changes controls
                // could keep it running.
                if (&x == &s.a) s.a.Visible(false), s.c.FillColor(1);
              }),
              ::testing::ElementsAre(1, 2));
  // The take removes the caption mark it handed over and leaves the visibility mark set during the
  // call. Clearing all marks after the callback would lose that change.
  EXPECT_TRUE(s.a.changed(vb::Prop::Visible));
  EXPECT_FALSE(s.a.changed(vb::Prop::Caption));
  // The changes made during the first pass come now, in the order they were made.
  EXPECT_THAT(s.take(), ::testing::ElementsAre(1, 3));
  EXPECT_TRUE(s.take().empty());
}

TEST(ChangeIndex, AControlClearedByHandIsSkipped) {
  Surface s;
  s.a.Caption("1");
  s.b.Caption("1");
  // This empties the marks of A while its number may still stand in the index. The take has to
  // look at the marks and pass over a control that has none.
  s.a.clearChanged();
  EXPECT_THAT(s.take(), ::testing::ElementsAre(2));
  s.a.Caption("2");  // listed anew after the take
  EXPECT_THAT(s.take(), ::testing::ElementsAre(1));
}

// The text store is shared by the process, so services are reset before and after every test. One
// key has a text in both languages, the other in German only.
class LanguageTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetServices();
    textStore().add("de", "Tavrel.10", "Ein");
    textStore().add("en", "Tavrel.10", "On");
    textStore().add("de", "Standard.15000", "Sollwert");
    textStore().setLanguage("de");
  }
  void TearDown() override { resetServices(); }
};

// Walks through the four cases. Without a reference the design text shows. "@Tavrel.10" gives the
// stored text "Ein". An unknown reference shows its key without the leading @, and an emptied
// reference brings the design text back.
TEST_F(LanguageTextTest, ShowsTheReferencedTextOrItsKey) {
  VWSIndex text;
  text.DesignText("Beschreibung");
  EXPECT_EQ(text.Text(), "Beschreibung");
  text.TextRef("@Tavrel.10");
  EXPECT_EQ(text.Text(), "Ein");
  // Switching the language is enough to change the text. The control is not touched, so the text
  // must be looked up when it is read.
  textStore().setLanguage("en");
  EXPECT_EQ(text.Text(), "On");
  EXPECT_EQ(text.Get("Text"), Variant("On"));
  text.TextRef("@Tavrel.M1.999");
  EXPECT_EQ(text.Text(), "Tavrel.M1.999");
  text.TextRef("");
  EXPECT_EQ(text.Text(), "Beschreibung");
}

// The selector takes the bare key without an @ and, like the index text, answers an unknown key
// with the key itself. It is hidden unless told otherwise.
TEST_F(LanguageTextTest, SelectorLooksTextsUp) {
  VWSLangSelect select;
  EXPECT_FALSE(select.Visible());
  EXPECT_EQ(select.Text("Standard.15000"), "Sollwert");
  EXPECT_EQ(select.Text("Standard.15001"), "Standard.15001");
}

TEST_F(LanguageTextTest, ThePropertyTableShowsTheResolvedTextAndNoBinding) {
  VWSIndex text;
  text.TextRef("@Tavrel.10");
  text.FontClass("Klein");
  EXPECT_EQ(vb::propertyJson(text, "textRef"), R"("@Tavrel.10")");
  EXPECT_EQ(vb::propertyJson(text, "text"), R"("Ein")");
  EXPECT_EQ(vb::propertyJson(text, "fontClass"), R"("Klein")");
  for (const char* name : {"color", "textColor", "alignment", "left", "fontSize"})
    EXPECT_FALSE(vb::propertyJson(text, name).empty()) << name;
  // A changed reference changes what it shows: the text goes with it in a delta.
  text.clearChanged();
  // No text is stored for this key, so the resolved text is the key itself. Passing true limits
  // the output to changed properties, and only the reference was set, yet the text must come
  // along.
  text.TextRef("@Tavrel.11");
  EXPECT_EQ(vb::propertiesJson(text, true), R"({"textRef":"@Tavrel.11","text":"Tavrel.11"})");

  VWSVarIn in;
  // The variable name is set so that the search for "zone1" below has something to find if it ever
  // leaked into the output.
  in.VarName("Ch-1.zone1<.soll>");
  in.LowerLimitText(" 0");
  in.Value(Variant(212.5));
  EXPECT_EQ(vb::propertyJson(in, "lowerLimit"), R"(" 0")");
  // A number is written bare, while the limit above is a text and keeps its quotes and its leading
  // blank.
  EXPECT_EQ(vb::propertyJson(in, "value"), "212.5");
  EXPECT_EQ(vb::propertiesJson(in).find("zone1"), std::string::npos) << "the binding stays inside";
  for (const char* name : {"upperLimit", "textColor", "visible"}) EXPECT_FALSE(vb::propertyJson(in, name).empty()) << name;
}

// The test calls fire() itself, so the interval of 1000 is not waited for. Of three calls only the
// middle one falls while the timer is enabled. The first shows that a new timer starts disabled.
TEST(Timer, FiresOnlyWhileEnabled) {
  vb::Timer t;
  int ticks = 0;
  t.Tick = [&] { ++ticks; };
  t.fire();
  t.Enabled(true);
  t.Interval(1000);
  t.fire();
  t.Enabled(false);
  t.fire();
  EXPECT_EQ(ticks, 1);
}

}  // namespace
}  // namespace tavrel
