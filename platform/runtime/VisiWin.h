// The runtime's own control classes that the panel hosts: variable input, key,
// language text and language selector.
#pragma once

#include <functional>
#include <string>

#include "platform/controls/Controls.h"

namespace tavrel {

namespace VisiWinStudioLib {

struct VarInState : vb::Frame {
  Variant value;
  SharedText upper, lower, varName;
  uint32_t textColor = 0x000000;
  bool operator==(const VarInState&) const = default;
  std::size_t hash() const { return hashAll(Frame::hash(), value, upper, lower, varName, std::size_t{textColor}); }
};

// A variable input: shows and edits one value, bounded by its two limit texts.
class VWSVarIn : public vb::Stateful<vb::FontControl, VarInState> {
 public:
  VWSVarIn() : Stateful("VWSVarIn") {}
  const Variant& Value() const { return state().value; }
  void Value(const Variant& v) { setState(&VarInState::value, v, vb::Prop::Value); }
  const std::string& UpperLimitText() const { return state().upper; }
  void UpperLimitText(const std::string& v) { setState(&VarInState::upper, v, vb::Prop::UpperLimit); }
  const std::string& LowerLimitText() const { return state().lower; }
  void LowerLimitText(const std::string& v) { setState(&VarInState::lower, v, vb::Prop::LowerLimit); }
  uint32_t TextColor() const { return state().textColor; }
  void TextColor(uint32_t c) { setState(&VarInState::textColor, c, vb::Prop::TextColor); }
  // The runtime variable the input is bound to at design time.
  const std::string& VarName() const { return state().varName; }
  void VarName(const std::string& v) { setState(&VarInState::varName, v, vb::Prop::Binding); }

  vb::MouseEvent MouseDown;
  // Input from the host; a disabled or hidden input raises no event.
  void mouseDown(int16_t button, int16_t shift, float x, float y);

  Variant Get(std::string_view name) const override;
  void Let(std::string_view name, const Variant& value) override;
  const vb::PropertyTable& properties() const override;

};

// A key button with a picture.
class VWSKey : public vb::Stateful<vb::Control, vb::PictureState> {
 public:
  VWSKey() : Stateful("VWSKey") {}
  const PicturePtr& Picture() const { return state().picture; }
  void Picture(PicturePtr p) { setState(&vb::PictureState::picture, p, vb::Prop::Picture); }
  vb::Event<void(int16_t index)> Click;
  void click();  // input from the host; dropped unless the key accepts input
  const vb::PropertyTable& properties() const override;

};

}  // namespace VisiWinStudioLib

namespace VWSLanguageLib {

struct IndexState : vb::Frame {
  SharedText textRef, designText, fontClass;
  uint32_t color = 0xC0C0C0;
  uint32_t textColor = 0x000000;
  int16_t alignment = 0;
  bool operator==(const IndexState&) const = default;
  std::size_t hash() const {
    return hashAll(Frame::hash(), textRef, designText, fontClass, std::size_t{color} << 32 | textColor, static_cast<std::size_t>(alignment));
  }
};

// A language text: shows the text its reference "@group.number" names, in the current
// language; until a reference is set it shows its design text.
class VWSIndex : public vb::Stateful<vb::FontControl, IndexState> {
 public:
  VWSIndex() : Stateful("VWSIndex") {}
  const std::string& TextRef() const { return state().textRef; }
  void TextRef(const std::string& v) { setState(&IndexState::textRef, v, vb::Prop::TextRef); }
  const std::string& DesignText() const { return state().designText; }
  void DesignText(const std::string& v) { setState(&IndexState::designText, v, vb::Prop::Text); }
  // What the control shows now: the referenced text, its key when the text store has none,
  // or the design text while no reference is set.
  std::string Text() const;
  uint32_t Color() const { return state().color; }
  void Color(uint32_t c) { setState(&IndexState::color, c, vb::Prop::Color); }
  uint32_t TextColor() const { return state().textColor; }
  void TextColor(uint32_t c) { setState(&IndexState::textColor, c, vb::Prop::TextColor); }
  const std::string& FontClass() const { return state().fontClass; }
  void FontClass(const std::string& v) { setState(&IndexState::fontClass, v, vb::Prop::FontClass); }
  int16_t Alignment() const { return state().alignment; }
  void Alignment(int16_t v) { setState(&IndexState::alignment, v, vb::Prop::Alignment); }

  Variant Get(std::string_view name) const override;
  void Let(std::string_view name, const Variant& value) override;
  const vb::PropertyTable& properties() const override;

};

// The language selector: looks texts up by key "group.number" in the current language.
class VWSLangSelect : public vb::Stateful<vb::Control, vb::Frame> {
 public:
  VWSLangSelect() : Stateful("VWSLangSelect") { Visible(false); }
  // The text of the key, or the key itself when the text store has none.
  std::string Text(const std::string& key) const;
};

}  // namespace VWSLanguageLib

}  // namespace tavrel
