/*
 * Connects the input, key and language-text controls to property access by name, to host input and
 * to JSON output. Get and Let try a control's own names first and pass the others to the base
 * class, while the properties() tables pair a property with a writer that reads the control it is
 * given. The language controls ask the shared text store at each call, so a change of language
 * shows at the next read without touching the controls.
 */
#include "platform/runtime/VisiWin.h"

#include "platform/basic/Convert.h"
#include "platform/controls/Properties.h"
#include "platform/system/Services.h"

namespace tavrel {

namespace {
// Carries the 32 bits through a signed Long: 0xFFFFFFFF becomes -1, and toColor turns -1 back into
// 0xFFFFFFFF.
Variant color(uint32_t c) { return Variant::ofLong(static_cast<int32_t>(c)); }
uint32_t toColor(const Variant& v) { return static_cast<uint32_t>(CLng(v)); }
}  // namespace

namespace VisiWinStudioLib {

void VWSVarIn::mouseDown(int16_t button, int16_t shift, float x, float y) {
  // Access control of the set-points rests on this: no event from a disabled or hidden input.
  if (acceptsInput() && MouseDown) MouseDown(static_cast<int16_t>(Index()), button, shift, x, y);
}

Variant VWSVarIn::Get(std::string_view name) const {
  if (name == "Value") return Value();
  if (name == "UpperLimitText") return Variant(UpperLimitText());
  if (name == "LowerLimitText") return Variant(LowerLimitText());
  if (name == "TextColor") return color(TextColor());
  if (name == "VarName") return Variant(VarName());
  return FontControl::Get(name);
}

// Names compare exactly, case included. The texts and the colour are converted before their
// setters run, so a failing conversion leaves the property as it was; Value alone takes the
// variant as given.
void VWSVarIn::Let(std::string_view name, const Variant& value) {
  if (name == "Value") return Value(value);
  if (name == "UpperLimitText") return UpperLimitText(CStr(value));
  if (name == "LowerLimitText") return LowerLimitText(CStr(value));
  if (name == "TextColor") return TextColor(toColor(value));
  if (name == "VarName") return VarName(CStr(value));
  FontControl::Let(name, value);
}

// The static table is built on the first call and shared by all inputs, so its writers capture
// nothing and take the control as an argument. A property added to Get and Let does not appear in
// the output until it has an entry here.
const vb::PropertyTable& VWSVarIn::properties() const {
  using vb::Prop, vb::as;
  // The binding stays inside the host.
  static const vb::PropertyTable table{
      FontControl::properties(),
      {{Prop::Value, "value", [](const vb::Control& c, JsonText& o) { o.value(as<VWSVarIn>(c).Value()); }},
       {Prop::LowerLimit, "lowerLimit", [](const vb::Control& c, JsonText& o) { o.string(as<VWSVarIn>(c).LowerLimitText()); }},
       {Prop::UpperLimit, "upperLimit", [](const vb::Control& c, JsonText& o) { o.string(as<VWSVarIn>(c).UpperLimitText()); }},
       {Prop::TextColor, "textColor",
        [](const vb::Control& c, JsonText& o) { o.integer(static_cast<int32_t>(as<VWSVarIn>(c).TextColor())); }}}};
  return table;
}

// The handler is tested as well, so a click on a key that has none attached does nothing.
void VWSKey::click() {
  if (acceptsInput() && Click) Click(static_cast<int16_t>(Index()));
}

const vb::PropertyTable& VWSKey::properties() const {
  static const vb::PropertyTable table{
      Control::properties(),
      {{vb::Prop::Picture, "picture", [](const vb::Control& c, JsonText& o) { vb::writePicture(vb::as<VWSKey>(c).Picture(), o); }}}};
  return table;
}

}  // namespace VisiWinStudioLib

namespace VWSLanguageLib {

// With the reference "@Tavrel.10" the lookup key is "Tavrel.10", and that key is also what shows
// if the store lacks it. A reference without the sign is looked up whole. The design text counts
// only while the reference is empty, not when a lookup fails.
std::string VWSIndex::Text() const {
  if (TextRef().empty()) return DesignText();
  std::string_view key = TextRef();
  if (key.front() == '@') key.remove_prefix(1);
  // A reference to a text that does not exist shows its key, never an error.
  return textStore().lookup(key).value_or(std::string(key));
}

Variant VWSIndex::Get(std::string_view name) const {
  if (name == "FontClass") return Variant(FontClass());
  if (name == "Alignment") return Variant(Alignment());
  if (name == "TextRef") return Variant(TextRef());
  if (name == "Text") return Variant(Text());
  if (name == "Color") return color(Color());
  if (name == "TextColor") return color(TextColor());
  return FontControl::Get(name);
}

// Text can be read by name but has no branch here, because it is derived from the reference or the
// design text; a write to that name goes on to FontControl.
void VWSIndex::Let(std::string_view name, const Variant& value) {
  if (name == "FontClass") return FontClass(CStr(value));
  if (name == "Alignment") return Alignment(CInt(value));
  if (name == "TextRef") return TextRef(CStr(value));
  if (name == "Color") return Color(toColor(value));
  if (name == "TextColor") return TextColor(toColor(value));
  FontControl::Let(name, value);
}

const vb::PropertyTable& VWSIndex::properties() const {
  using vb::Prop, vb::as;
  static const vb::PropertyTable table{
      FontControl::properties(),
      {{Prop::TextRef, "textRef", [](const vb::Control& c, JsonText& o) { o.string(as<VWSIndex>(c).TextRef()); }},
       // What it shows follows its reference.
       {Prop::Text, "text", [](const vb::Control& c, JsonText& o) { o.string(as<VWSIndex>(c).Text()); }, Prop::TextRef},
       {Prop::Color, "color", [](const vb::Control& c, JsonText& o) { o.integer(static_cast<int32_t>(as<VWSIndex>(c).Color())); }},
       {Prop::TextColor, "textColor",
        [](const vb::Control& c, JsonText& o) { o.integer(static_cast<int32_t>(as<VWSIndex>(c).TextColor())); }},
       {Prop::FontClass, "fontClass", [](const vb::Control& c, JsonText& o) { o.string(as<VWSIndex>(c).FontClass()); }},
       {Prop::Alignment, "alignment", [](const vb::Control& c, JsonText& o) { o.integer(as<VWSIndex>(c).Alignment()); }}}};
  return table;
}

// The key is used as given: unlike VWSIndex::Text, this removes no leading "@".
std::string VWSLangSelect::Text(const std::string& key) const {
  return textStore().lookup(key).value_or(key);
}

}  // namespace VWSLanguageLib

}  // namespace tavrel
