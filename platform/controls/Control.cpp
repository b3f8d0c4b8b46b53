/*
 * Holds what the control classes have in common: interned names, geometry, placement on a surface
 * and access to properties by name. Values sit in a frame that is read through frame() and altered
 * through changeFrame(), while change marks stay in the control itself. By-name access is a chain:
 * a class tests its own names, passes the rest to its base, and Control raises the error when
 * nothing matched.
 */
#include "platform/controls/Control.h"

#include <mutex>
#include <unordered_set>

#include "platform/basic/Convert.h"
#include "platform/basic/RuntimeError.h"

namespace tavrel::vb {

// There is no default label, so a compiler that checks enum switches can report a Prop added
// without a name.
const char* propName(Prop p) {
  switch (p) {
    case Prop::Left: return "left";
    case Prop::Top: return "top";
    case Prop::Width: return "width";
    case Prop::Height: return "height";
    case Prop::Visible: return "visible";
    case Prop::Enabled: return "enabled";
    case Prop::Value: return "value";
    case Prop::Caption: return "caption";
    case Prop::TextRef: return "textRef";
    case Prop::Text: return "text";
    case Prop::Color: return "color";
    case Prop::TextColor: return "textColor";
    case Prop::FillColor: return "fillColor";
    case Prop::BorderColor: return "borderColor";
    case Prop::Picture: return "picture";
    case Prop::LowerLimit: return "lowerLimit";
    case Prop::UpperLimit: return "upperLimit";
    case Prop::FontName: return "fontName";
    case Prop::FontSize: return "fontSize";
    case Prop::FontBold: return "fontBold";
    case Prop::FontClass: return "fontClass";
    case Prop::Alignment: return "alignment";
    case Prop::Binding: return "binding";
    case Prop::Interval: return "interval";
    case Prop::State: return "state";
    case Prop::Count: break;
  }
  return "?";
}

const std::string& Control::interned(std::string_view text) {
  // Nodes never move, so the references stay valid; controls are made on any thread in tests.
  static std::mutex mutex;
  // Equal texts yield the same address, so frames can compare and hash names as pointers. Nothing
  // is erased, since frames keep those pointers.
  static std::unordered_set<std::string> texts;
  std::lock_guard lock(mutex);
  return *texts.emplace(text).first;
}

void Control::identify(std::string_view name, int index) {
  const std::string* n = &interned(name);
  // Index 7 of SollWert gives the key SollWert(7); for index 0 or below the key is the name's own
  // pointer.
  const std::string* k = index > 0 ? &interned(std::string(name) + "(" + std::to_string(index) + ")") : n;
  changeFrame([&](Frame& f) { f.name = n, f.key = k, f.index = index; });
}

void Control::Move(float left, float top, float width, float height) {
  const Frame& f = frame();
  // Compared before the edit, while f still shows the old values. Going from (0, 0, 100, 50) to
  // (0, 20, 100, 50) marks just Top.
  const bool l = f.left != left, t = f.top != top, w = f.width != width, h = f.height != height;
  if (!l && !t && !w && !h) return;
  // One edit for the four values, not one for each.
  changeFrame([&](Frame& n) { n.left = left, n.top = top, n.width = width, n.height = height; });
  if (l) markChanged(Prop::Left);
  if (t) markChanged(Prop::Top);
  if (w) markChanged(Prop::Width);
  if (h) markChanged(Prop::Height);
}

void Control::Container(Control* c) {
  // A container 64 bytes before this control gives -64, and null gives 0. The offset holds only
  // while both objects keep their relative position.
  std::intptr_t d = distanceTo(c);
  changeFrame([&](Frame& f) { f.container = d; });
}

void Control::placeOn(ChangeIndex* changes) {
  // A nonzero distance is what lets markChanged() list the control.
  std::intptr_t d = distanceTo(changes);
  changeFrame([&](Frame& f) { f.changes = d; });
}

bool Control::acceptsInput() const {
  // Starts at the control itself and goes outward, so one disabled box cuts off what lies inside
  // it.
  for (const Control* c = this; c; c = c->Container())
    if (!c->Visible() || !c->Enabled()) return false;
  return true;
}

Variant Control::Get(std::string_view name) const {
  if (name == "Left") return Variant(Left());
  if (name == "Top") return Variant(Top());
  if (name == "Width") return Variant(Width());
  if (name == "Height") return Variant(Height());
  if (name == "Visible") return Variant(Visible());
  if (name == "Enabled") return Variant(Enabled());
  raise(Err::NoSuchMember, TypeName());
}

// The value is converted before the setter runs, so a conversion that throws leaves the property
// as it was.
void Control::Let(std::string_view name, const Variant& value) {
  if (name == "Left") return Left(CSng(value));
  if (name == "Top") return Top(CSng(value));
  if (name == "Width") return Width(CSng(value));
  if (name == "Height") return Height(CSng(value));
  if (name == "Visible") return Visible(CBool(value));
  if (name == "Enabled") return Enabled(CBool(value));
  raise(Err::NoSuchMember, TypeName());
}

Variant FontControl::Get(std::string_view name) const {
  if (name == "Font.Size") return Variant(Font().Size);
  if (name == "Font.Name") return Variant(Font().Name.str());
  if (name == "Font.Bold") return Variant(Font().Bold);
  return Control::Get(name);
}

void FontControl::Let(std::string_view name, const Variant& value) {
  if (name == "Font.Size") return FontSize(CSng(value));
  if (name == "Font.Name") return FontName(CStr(value));
  if (name == "Font.Bold") return FontBold(CBool(value));
  Control::Let(name, value);
}

}  // namespace tavrel::vb
