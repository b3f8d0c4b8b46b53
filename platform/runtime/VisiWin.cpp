#include "platform/runtime/VisiWin.h"

#include "platform/basic/Convert.h"
#include "platform/system/Services.h"

namespace tavrel {

namespace {
Variant color(uint32_t c) { return Variant::ofLong(static_cast<int32_t>(c)); }
uint32_t toColor(const Variant& v) { return static_cast<uint32_t>(CLng(v)); }
Variant pictureName(const PicturePtr& p) { return p ? Variant(p->name) : Variant::null(); }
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

void VWSVarIn::Let(std::string_view name, const Variant& value) {
  if (name == "Value") return Value(value);
  if (name == "UpperLimitText") return UpperLimitText(CStr(value));
  if (name == "LowerLimitText") return LowerLimitText(CStr(value));
  if (name == "TextColor") return TextColor(toColor(value));
  if (name == "VarName") return VarName(CStr(value));
  FontControl::Let(name, value);
}

void VWSVarIn::describe(const vb::PropertyVisitor& visit) const {
  FontControl::describe(visit);
  visit(vb::Prop::Value, Value());
  visit(vb::Prop::LowerLimit, Variant(LowerLimitText()));
  visit(vb::Prop::UpperLimit, Variant(UpperLimitText()));
  visit(vb::Prop::TextColor, color(TextColor()));
  visit(vb::Prop::Binding, Variant(VarName()));
}

void VWSKey::click() {
  if (acceptsInput() && Click) Click(static_cast<int16_t>(Index()));
}

void VWSKey::describe(const vb::PropertyVisitor& visit) const {
  Control::describe(visit);
  visit(vb::Prop::Picture, pictureName(Picture()));
}

}  // namespace VisiWinStudioLib

namespace VWSLanguageLib {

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

void VWSIndex::Let(std::string_view name, const Variant& value) {
  if (name == "FontClass") return FontClass(CStr(value));
  if (name == "Alignment") return Alignment(CInt(value));
  if (name == "TextRef") return TextRef(CStr(value));
  if (name == "Color") return Color(toColor(value));
  if (name == "TextColor") return TextColor(toColor(value));
  FontControl::Let(name, value);
}

void VWSIndex::describe(const vb::PropertyVisitor& visit) const {
  FontControl::describe(visit);
  visit(vb::Prop::TextRef, Variant(TextRef()));
  visit(vb::Prop::Text, Variant(Text()));
  visit(vb::Prop::Color, color(Color()));
  visit(vb::Prop::TextColor, color(TextColor()));
  visit(vb::Prop::FontClass, Variant(FontClass()));
  visit(vb::Prop::Alignment, Variant(Alignment()));
}

std::string VWSLangSelect::Text(const std::string& key) const {
  return textStore().lookup(key).value_or(key);
}

}  // namespace VWSLanguageLib

}  // namespace tavrel
