// The maker's companion controls: input mask, limit entry, footer, header and frame line.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/controls/Controls.h"
#include "platform/runtime/VisiWin.h"

namespace tavrel {

namespace BrenloEingabemaske {

// The input mask: a keypad that edits the value of one variable input (its Objekt).
// A value outside the input's limit texts is refused with a reason and not written.
// "enter" accepts the typed value, marks the input green and closes the mask; "close" (the
// keypad's ✕, Escape on a keyboard) closes it and brings back the value it opened with.
class Eingabemaske : public vb::Stateful<vb::Control, vb::Frame> {
 public:
  Eingabemaske() : Stateful("Eingabemaske") {}

  bool Offen() const { return m_offen; }
  void Offen(bool v);
  VisiWinStudioLib::VWSVarIn* Objekt() const { return m_objekt; }
  void Objekt(VisiWinStudioLib::VWSVarIn* input);

  std::function<void()> EingabeAenderung;  // the edited value has changed (event 10)
  std::function<void()> EingabeFertig;     // the operator has finished editing (event 9)

  // The keypad. Keys: "0".."9", ".", "+/-", "back", "clear", "enter", "close".
  // Input while the mask is closed is dropped.
  void press(std::string_view key);
  // Puts a value into the edited input when it lies within the input's limit texts, marks
  // it green and raises EingabeAenderung; otherwise records the reason and writes nothing.
  // The mask stays open (press("enter") closes it after an accepted value).
  bool enter(const Variant& value);
  // Closes the mask, keeping what was entered: raises EingabeFertig (the panel hides it).
  void close();
  // Closes the mask without a change: a value entered since it opened is put back (with
  // the input's colour of then) before EingabeFertig is raised.
  void cancel();

  const std::string& Eingabe() const { return m_eingabe; }  // what is typed so far
  // Reason of the last refusal, in the current language of the text store (texts
  // "Brenlo.n" of the installation; English when the installation has none).
  std::string Meldung() const;
  const Variant& Vorher() const { return m_vorher; }  // the value the mask opened with
  // mask: {offen, eingabe, meldung, objekt (the edited input's key or null)}.
  const vb::PropertyTable& properties() const override;
  const StatePool::Node* identity() const override { return nullptr; }  // its values are its own

 private:
  void setEingabe(std::string text);
  void setMeldung(int text, std::vector<std::string> args = {});
  bool m_offen = false;
  VisiWinStudioLib::VWSVarIn* m_objekt = nullptr;
  std::string m_eingabe;
  int m_meldung = 0;  // number of the refusal text, 0: none
  std::vector<std::string> m_meldungArgs;
  Variant m_vorher;           // value and colour of the input when the mask opened
  uint32_t m_vorherFarbe = 0;
  bool m_geschrieben = false;  // a value was entered since the mask opened
  // The shown text is the value the mask opened with (or last accepted): the first digit
  // or point typed replaces it, as on a calculator.
  bool m_frisch = false;
};

}  // namespace BrenloEingabemaske

namespace BrenloIniEingabe {

// The limit entry: edits the lower and upper limit and the access level of one set-point,
// within the absolute bounds it was given.
class IniEingabe : public vb::Stateful<vb::Control, vb::Frame> {
 public:
  IniEingabe() : Stateful("IniEingabe") {}

  const std::string& Parameter1() const { return m_param1; }
  void Parameter1(const std::string& v) { m_param1 = v; }
  const std::string& Parameter2() const { return m_param2; }
  void Parameter2(const std::string& v) { m_param2 = v; }
  int16_t Stufe() const { return m_stufe; }
  void Stufe(int16_t v) { set(m_stufe, v, vb::Prop::State); }
  double MaxWert() const { return m_max; }
  void MaxWert(double v) { set(m_max, v, vb::Prop::State); }
  double MinWert() const { return m_min; }
  void MinWert(double v) { set(m_min, v, vb::Prop::State); }
  double AbsMax() const { return m_absMax; }
  void AbsMax(double v) { set(m_absMax, v, vb::Prop::State); }
  double AbsMin() const { return m_absMin; }
  void AbsMin(double v) { set(m_absMin, v, vb::Prop::State); }
  bool Offen() const { return m_offen; }
  void Offen(bool v);
  VisiWinStudioLib::VWSVarIn* Objekt() const { return m_objekt; }
  void Objekt(VisiWinStudioLib::VWSVarIn* input) {
    if (input != m_objekt) m_objekt = input, markChanged(vb::Prop::State);
  }
  bool passwort = false;  // persisted settings of the panel's instance
  bool grenzen = false;

  void SetFocus() { m_focus = true; }
  bool HasFocus() const { return m_focus; }

  std::function<void()> EingabeFertig;  // the operator confirmed the entry (event 9)
  std::function<void()> LostFocus;

  // Confirms new limits and level: refused (with a reason, nothing changed) when the
  // entry is closed, min < AbsMin, max > AbsMax, min > max or the level is outside 0..5;
  // otherwise stores them and raises EingabeFertig.
  bool confirm(double min, double max, int16_t level);
  // The host moved the input focus elsewhere: raises LostFocus.
  void loseFocus();
  // Closes the entry without a change: the limits and level it was opened with are
  // confirmed as they are.
  void cancel();
  // Checks limits as confirm() would, without confirming: sets or clears the reason.
  bool check(double min, double max, int16_t level);
  // Reason of the last refusal in the current language (texts "Brenlo.n", as the mask's).
  std::string Meldung() const;
  // limits: {offen, minWert, maxWert, stufe, absMin, absMax, meldung, objekt}.
  const vb::PropertyTable& properties() const override;
  const StatePool::Node* identity() const override { return nullptr; }  // its values are its own

 private:
  bool refuse(int text, std::vector<std::string> args = {});
  bool valid(double min, double max, int16_t level);
  std::string m_param1, m_param2;
  int m_meldung = 0;
  std::vector<std::string> m_meldungArgs;
  int16_t m_stufe = 0;
  double m_max = 0, m_min = 0, m_absMax = 0, m_absMin = 0;
  bool m_offen = false, m_focus = false;
  VisiWinStudioLib::VWSVarIn* m_objekt = nullptr;
};

}  // namespace BrenloIniEingabe

namespace BrenloFußzeile {

// The footer: eleven keys, each with picture, caption text number, colour and enabled state.
// The eleven keys of a footer: picture, caption text number, colour and enabled state.
struct FußzeileTaste {
  bool aktiv = false;
  int16_t textNummer = 0;
  uint32_t farbe = 0xC0C0C0;
  SharedText grafik;
  bool operator==(const FußzeileTaste&) const = default;
};
struct FußzeileState : vb::Frame {
  std::array<FußzeileTaste, 11> keys{};
  bool operator==(const FußzeileState&) const = default;
  std::size_t hash() const;
};

class Fußzeile : public vb::Stateful<vb::Control, FußzeileState> {
 public:
  static constexpr int Tasten = 11;
  Fußzeile() : Stateful("Fußzeile") {}

  // Every member takes the key number 1..11; another number raises Subscript out of range.
  bool Aktiv(int key) const { return slot(key).aktiv; }
  void Aktiv(int key, bool v) { setKey(key, &Taste::aktiv, v); }
  int16_t TextNummer(int key) const { return slot(key).textNummer; }
  void TextNummer(int key, int16_t v) { setKey(key, &Taste::textNummer, v); }
  uint32_t Farbe(int key) const { return slot(key).farbe; }
  void Farbe(int key, uint32_t v) { setKey(key, &Taste::farbe, v); }
  const std::string& Grafik(int key) const { return slot(key).grafik.str(); }
  void Grafik(int key, const std::string& v) { setKey(key, &Taste::grafik, v); }
  uint32_t AktuelleFarbe(int16_t key) const { return slot(key).farbe; }

  std::function<void(int16_t key)> TasteClick;
  // A press from the host; dropped for a disabled key, a number outside 1..11, or while
  // the footer itself does not accept input.
  void click(int key);
  // keys: eleven keys, each {aktiv, farbe, grafik, textNummer, caption}; the caption is the
  // key's text in the current language.
  const vb::PropertyTable& properties() const override;

 private:
  using Taste = FußzeileTaste;
  const Taste& slot(int key) const;
  template <class T, class V>
  void setKey(int key, T Taste::*field, const V& v) {
    if (slot(key).*field == v) return;
    editState([&](FußzeileState& s) { s.keys[static_cast<size_t>(key - 1)].*field = T(v); }, vb::Prop::State);
  }
};

}  // namespace BrenloFußzeile

namespace BrenloHeader {
// The header bar: shows machine, user and clock; the panel only places it.
class Header : public vb::Stateful<vb::Control, vb::Frame> {
 public:
  Header() : Stateful("Header") {}
};
}  // namespace BrenloHeader

namespace BrenloFeld {
// A frame line: draws the chosen edges of its rectangle.
class Feld : public vb::Stateful<vb::Control, vb::Frame> {
 public:
  Feld() : Stateful("Feld") {}
  bool links = true, rechts = true, oben = true, unten = true;
  // edges: [links, rechts, oben, unten].
  const vb::PropertyTable& properties() const override;
  const StatePool::Node* identity() const override { return nullptr; }  // its edges are its own
};
}  // namespace BrenloFeld

}  // namespace tavrel
