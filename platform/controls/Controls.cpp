/*
 * Gives the plain controls their property tables, mouse input and by-name access, and runs the
 * surface's registry and change tracking. A table pairs a Prop with a JSON name and a writer, and
 * is built on first use for all objects of the class. add() numbers a control and ties it to the
 * surface's change index; later the control's first mark lists that number, and takeChanges()
 * turns listed numbers back into controls for the visitor.
 */
#include "platform/controls/Controls.h"

#include "platform/basic/Convert.h"
#include "platform/controls/Properties.h"

namespace tavrel::vb {


const PropertyTable& Image::properties() const {
  // The base call is qualified because a virtual one would re-enter this function while its static
  // table is still being built.
  static const PropertyTable table{
      Control::properties(),
      {{Prop::Picture, "picture", [](const Control& c, JsonText& o) { writePicture(as<Image>(c).Picture(), o); }}}};
  return table;
}

void Image::mouseDown(int16_t button, int16_t shift, float x, float y) {
  // An unset event has no handler to call, hence the second test. The index tells a handler shared
  // by an array which element was hit.
  if (acceptsInput() && MouseDown) MouseDown(static_cast<int16_t>(Index()), button, shift, x, y);
}
void Image::mouseMove(int16_t button, int16_t shift, float x, float y) {
  if (acceptsInput() && MouseMove) MouseMove(static_cast<int16_t>(Index()), button, shift, x, y);
}
// Input is tested anew here, so a press handler that disables the image also keeps the release
// from MouseUp.
void Image::mouseUp(int16_t button, int16_t shift, float x, float y) {
  if (acceptsInput() && MouseUp) MouseUp(static_cast<int16_t>(Index()), button, shift, x, y);
}

Variant Label::Get(std::string_view name) const {
  if (name == "Caption") return Variant(Caption());
  return FontControl::Get(name);
}

void Label::Let(std::string_view name, const Variant& value) {
  if (name == "Caption") return Caption(CStr(value));
  FontControl::Let(name, value);
}

const PropertyTable& Label::properties() const {
  static const PropertyTable table{
      FontControl::properties(),
      {{Prop::Caption, "caption", [](const Control& c, JsonText& o) { o.string(as<Label>(c).Caption()); }}}};
  return table;
}

const PropertyTable& Shape::properties() const {
  // The default fill 0xFFFFFF is passed on as 16777215; colours from 0x80000000 up turn negative
  // in the cast.
  static const PropertyTable table{
      Control::properties(),
      {{Prop::FillColor, "fillColor", [](const Control& c, JsonText& o) { o.integer(static_cast<int32_t>(as<Shape>(c).FillColor())); }},
       {Prop::BorderColor, "borderColor",
        [](const Control& c, JsonText& o) { o.integer(static_cast<int32_t>(as<Shape>(c).BorderColor())); }}}};
  return table;
}

const PropertyTable& PictureBox::properties() const {
  static const PropertyTable table{
      Control::properties(),
      {{Prop::Picture, "picture", [](const Control& c, JsonText& o) { writePicture(as<PictureBox>(c).Picture(), o); }}}};
  return table;
}

// A timer shows nothing; its interval stays inside the host.
const PropertyTable& Timer::properties() const {
  static const PropertyTable table{{Prop::Enabled, "enabled", [](const Control& c, JsonText& o) { o.boolean(c.Enabled()); }}};
  return table;
}

void UserControl::Line(float x1, float y1, float x2, float y2, uint32_t color, bool box) {
  // Drawings are not compared, so the same line drawn twice is stored twice, until Cls() empties
  // the list.
  m_drawings.push_back(Drawing{box, x1, y1, x2, y2, color});
  markChanged(Prop::State);
}

UserControl::UserControl() : Stateful("UserControl") {
  m_number = 0;
  // Puts the surface in its own index, where its marks appear as number 0.
  placeOn(&m_changeIndex);
}

void UserControl::add(Control& c) {
  auto distance = static_cast<std::intptr_t>(reinterpret_cast<std::uintptr_t>(&c) - reinterpret_cast<std::uintptr_t>(this));
  m_places.update([&](ControlPlaces& p) { p.distances.push_back(distance); });
  // Taken after the push, so the first control gets 1 and byNumber(1) reads list[0]. The signed
  // 16-bit field limits a surface to 32767 controls.
  c.m_number = static_cast<int16_t>(m_places->distances.size());
  c.placeOn(&m_changeIndex);
  // Marks made before placement had no index to go to, so they are listed by hand here.
  c.m_listed = false;
  if (c.anyChanged()) {
    c.m_listed = true;
    m_changeIndex.note(c.m_number);
  }
}

Control* UserControl::byNumber(int number) const {
  if (number == 0) return const_cast<UserControl*>(this);
  ControlList list = controls();
  if (number < 1 || number > static_cast<int>(list.size())) return nullptr;
  return list[static_cast<size_t>(number - 1)];
}

void UserControl::takeChanges(const std::function<void(Control&)>& visit) {
  // Swapped out first: a visitor that sets a property lists its control anew.
  std::vector<uint16_t> numbers;
  numbers.swap(m_changeIndex.m_numbers);
  for (uint16_t n : numbers) {
    Control* c = byNumber(n);
    if (!c) continue;
    // Reset before the visit so that markChanged() can list the control again. If Left was marked
    // and the visitor sets Width, Left is cleared and Width waits for the next call.
    c->m_listed = false;
    if (!c->anyChanged()) continue;  // cleared by hand since
    PropSet marks = c->m_changed;
    if (visit) visit(*c);
    // Only the marks that were there before the visit go; new ones stay listed.
    c->m_changed &= ~marks;
    // If the visit already listed the control, m_listed keeps its number from being noted twice.
    if (c->m_changed.any() && !c->m_listed) {
      c->m_listed = true;
      m_changeIndex.note(n);
    }
  }
  numbers.clear();
  // The capacity of a usual take is kept; that of a first display (every control) is not.
  if (m_changeIndex.m_numbers.empty() && numbers.capacity() <= 64) m_changeIndex.m_numbers.swap(numbers);
}

Control* UserControl::find(std::string_view name, int index) const {
  // A linear search in the order of adding, so the earliest of two equal matches wins.
  for (Control* c : controls())
    if (c->Name() == name && c->Index() == index) return c;
  return nullptr;
}

const PropertyTable& UserControl::properties() const {
  static const PropertyTable table{
      Control::properties(),
      {{Prop::Picture, "picture", [](const Control& c, JsonText& o) { writePicture(as<UserControl>(c).Picture(), o); }},
       {Prop::State, "drawings", [](const Control& c, JsonText& o) {
          // The whole list is written each time, and a surface without drawings gives an empty
          // array.
          o.beginArray();
          for (const Drawing& d : as<UserControl>(c).drawings()) {
            o.beginObject().key("box").boolean(d.box).key("x1").number(d.x1).key("y1").number(d.y1);
            o.key("x2").number(d.x2).key("y2").number(d.y2).key("color").integer(d.color).endObject();
          }
          o.endArray();
        }}}};
  return table;
}

}  // namespace tavrel::vb
