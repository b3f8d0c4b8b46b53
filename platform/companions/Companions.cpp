#include "platform/companions/Companions.h"

#include <cmath>

#include "platform/basic/Convert.h"
#include "platform/basic/RuntimeError.h"

namespace tavrel {

namespace {

// A limit text as the runtime keeps it (" 300", "-20.5"); an empty or unreadable one is no bound.
bool limitOf(const std::string& text, double& out) { return parseNumber(text, out); }

// The keypad's text of a value: the ordinary number text, or nothing for a value that is none.
std::string keypadText(const Variant& v) {
  try {
    if (v.isNumeric() && v.type() != VarType::Boolean) return numberText(CDbl(v));
    double d;
    if (v.isString() && parseNumber(v.rawString(), d)) return numberText(d);
  } catch (const RuntimeError&) {
  }
  return "";
}

constexpr size_t kMaxTyped = 16;  // more digits than a Double keeps are of no use

}  // namespace

namespace BrenloEingabemaske {

void Eingabemaske::setEingabe(std::string text) {
  if (text == m_eingabe) return;
  m_eingabe = std::move(text);
  markChanged(vb::Prop::State);
}

void Eingabemaske::setMeldung(std::string text) {
  if (text == m_meldung) return;
  m_meldung = std::move(text);
  markChanged(vb::Prop::State);
}

void Eingabemaske::Offen(bool v) {
  set(m_offen, v, vb::Prop::State);
  if (!v) return;
  // Opening starts from the value of the edited input.
  setEingabe(m_objekt ? keypadText(m_objekt->Value()) : std::string());
  setMeldung("");
  m_frisch = true;
}

void Eingabemaske::Objekt(VisiWinStudioLib::VWSVarIn* input) {
  if (input == m_objekt) return;
  m_objekt = input;
  markChanged(vb::Prop::State);
}

void Eingabemaske::press(std::string_view key) {
  if (!m_offen) return;
  bool frisch = m_frisch;
  std::string text = m_eingabe;
  if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') {
    m_frisch = false;
    if (frisch) text.clear();
    bool negative = !text.empty() && text[0] == '-';
    // A lone leading zero gives way to the next digit: "0" then "5" is "5", not "05".
    if (text == "0" || text == "-0") text.pop_back();
    if (text.size() < kMaxTyped + (negative ? 1 : 0)) text += key[0];
    setEingabe(std::move(text));
  } else if (key == ".") {
    m_frisch = false;
    if (frisch) text.clear();
    if (text.find('.') == std::string::npos && text.size() < kMaxTyped) {
      if (text.empty() || text == "-") text += '0';
      text += '.';
    }
    setEingabe(std::move(text));
  } else if (key == "+/-") {
    m_frisch = false;
    if (!text.empty() && text[0] == '-') text.erase(0, 1);
    else text.insert(0, 1, '-');
    setEingabe(std::move(text));
  } else if (key == "back") {
    m_frisch = false;
    if (!text.empty()) text.pop_back();
    setEingabe(std::move(text));
  } else if (key == "clear") {
    m_frisch = false;
    setEingabe("");
    setMeldung("");
  } else if (key == "enter") {
    double d;
    if (m_eingabe.empty() || m_eingabe == "-") setMeldung("No value entered");
    else if (!parseNumber(m_eingabe, d)) setMeldung("'" + m_eingabe + "' is not a number");
    else enter(Variant(d));
  } else if (key == "close") {
    close();
  }
}

bool Eingabemaske::enter(const Variant& value) {
  if (!m_offen) return false;
  if (!m_objekt) {
    setMeldung("No input to edit");
    return false;
  }
  double d = 0;
  if (value.isEmpty() || value.isNull()) {
    setMeldung("No value entered");
    return false;
  }
  bool numeric = (value.isNumeric() && value.type() != VarType::Boolean) ||
                 (value.isString() && parseNumber(value.rawString(), d));
  if (!numeric) {
    setMeldung("'" + (value.isString() ? value.rawString() : std::string(typeName(value.type()))) +
               "' is not a number");
    return false;
  }
  if (!value.isString()) d = CDbl(value);
  if (!std::isfinite(d)) {
    setMeldung("The value is not a number");
    return false;
  }
  double lower, upper;
  if (limitOf(m_objekt->LowerLimitText(), lower) && d < lower) {
    setMeldung(numberText(d) + " is below the lower limit " + numberText(lower));
    return false;
  }
  if (limitOf(m_objekt->UpperLimitText(), upper) && d > upper) {
    setMeldung(numberText(d) + " is above the upper limit " + numberText(upper));
    return false;
  }
  if (d == 0) d = 0;  // no "-0"
  bool whole = d == std::floor(d) && d >= INT16_MIN && d <= INT16_MAX;
  m_objekt->Value(whole ? Variant(static_cast<int16_t>(d)) : Variant(d));
  setMeldung("");
  setEingabe(numberText(d));
  m_frisch = true;
  if (EingabeAenderung) EingabeAenderung();
  return true;
}

void Eingabemaske::close() {
  if (!m_offen) return;
  if (EingabeFertig) EingabeFertig();
}

void Eingabemaske::describe(const vb::PropertyVisitor& visit) const {
  Control::describe(visit);
  visit(vb::Prop::State, Variant(std::vector<Variant>{Variant(m_offen), Variant(m_eingabe), Variant(m_meldung),
                                                      Variant(m_objekt ? m_objekt->key() : std::string())}));
}

}  // namespace BrenloEingabemaske

namespace BrenloIniEingabe {

bool IniEingabe::refuse(std::string reason) {
  if (reason != m_meldung) {
    m_meldung = std::move(reason);
    markChanged(vb::Prop::State);
  }
  return false;
}

bool IniEingabe::confirm(double min, double max, int16_t level) {
  if (!m_offen) return refuse("The limit entry is closed");
  if (std::isnan(min) || std::isnan(max)) return refuse("The limits must be numbers");
  if (min < m_absMin) return refuse("The minimum " + numberText(min) + " is below the absolute minimum " + numberText(m_absMin));
  if (max > m_absMax) return refuse("The maximum " + numberText(max) + " is above the absolute maximum " + numberText(m_absMax));
  if (min > max) return refuse("The minimum " + numberText(min) + " is above the maximum " + numberText(max));
  if (level < 0 || level > 5) return refuse("The level " + std::to_string(level) + " is outside 0..5");
  MinWert(min);
  MaxWert(max);
  Stufe(level);
  if (!m_meldung.empty()) {
    m_meldung.clear();
    markChanged(vb::Prop::State);
  }
  if (EingabeFertig) EingabeFertig();
  return true;
}

void IniEingabe::loseFocus() {
  m_focus = false;
  if (LostFocus) LostFocus();
}

void IniEingabe::describe(const vb::PropertyVisitor& visit) const {
  Control::describe(visit);
  visit(vb::Prop::State, Variant(std::vector<Variant>{Variant(m_offen), Variant(m_min), Variant(m_max), Variant(m_stufe),
                                                      Variant(m_absMin), Variant(m_absMax), Variant(m_meldung)}));
}

}  // namespace BrenloIniEingabe

namespace BrenloFußzeile {

const Fußzeile::Taste& Fußzeile::slot(int key) const {
  if (key < 1 || key > Tasten) raise(Err::SubscriptOutOfRange, TypeName());
  return m_keys[static_cast<size_t>(key - 1)];
}

Fußzeile::Taste& Fußzeile::slot(int key) {
  return const_cast<Taste&>(static_cast<const Fußzeile*>(this)->slot(key));
}

void Fußzeile::click(int key) {
  if (key < 1 || key > Tasten || !acceptsInput()) return;
  if (!m_keys[static_cast<size_t>(key - 1)].aktiv) return;  // the panel relies on this
  if (TasteClick) TasteClick(static_cast<int16_t>(key));
}

void Fußzeile::describe(const vb::PropertyVisitor& visit) const {
  Control::describe(visit);
  std::vector<Variant> keys;
  for (const Taste& t : m_keys)
    keys.emplace_back(std::vector<Variant>{Variant(t.aktiv), Variant(t.textNummer),
                                           Variant::ofLong(static_cast<int32_t>(t.farbe)), Variant(t.grafik)});
  visit(vb::Prop::State, Variant(std::move(keys)));
}

}  // namespace BrenloFußzeile

namespace BrenloFeld {

void Feld::describe(const vb::PropertyVisitor& visit) const {
  Control::describe(visit);
  visit(vb::Prop::State, Variant(std::vector<Variant>{Variant(links), Variant(rechts), Variant(oben), Variant(unten)}));
}

}  // namespace BrenloFeld

}  // namespace tavrel
