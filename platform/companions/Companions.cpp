/*
 * Runs the companion controls: keypad editing, limit checks, footer clicks and the JSON each
 * control shows. In the mask, Offen(true) reads the input and remembers its value and colour,
 * press() edits the typed text, enter() checks and writes, and cancel() puts the remembered value
 * back. Both entry controls keep a refusal as a number with arguments, which formatText() turns
 * into words when it is read. Neither closes itself: they raise EingabeFertig, and Offen(false)
 * has to come from outside.
 */
#include "platform/companions/Companions.h"

#include <cmath>

#include "platform/basic/Convert.h"
#include "platform/basic/RuntimeError.h"
#include "platform/controls/Properties.h"
#include "platform/runtime/TextStore.h"
#include "platform/system/Services.h"

namespace tavrel {

namespace {

// A limit text as the runtime keeps it (" 300", "-20.5"); an empty or unreadable one is no bound.
bool limitOf(const std::string& text, double& out) { return parseNumber(text, out); }

// The keypad's text of a value: the ordinary number text, or nothing for a value that is none.
std::string keypadText(const Variant& v) {
  try {
    // isNumeric() counts Boolean as a number, so it is excluded here and a Boolean input opens
    // with an empty text.
    if (v.isNumeric() && v.type() != VarType::Boolean) return numberText(CDbl(v));
    double d;
    if (v.isString() && parseNumber(v.rawString(), d)) return numberText(d);
  } catch (const RuntimeError&) {
  }
  return "";
}

constexpr size_t kMaxTyped = 16;  // more digits than a Double keeps are of no use
constexpr uint32_t kGruen = 0x008000;  // the mark of a changed value, as a knob edit sets it

// The companions' refusal texts: "Brenlo.n" of the installation's texts in the current
// language, with {1}, {2} for the numbers; English when the installation has none.
enum Text : int {
  // The values are part of the installation's text keys: kKeineZahl is "Brenlo.4" and kStufe
  // "Brenlo.16". An entry inserted in the middle would shift the ones after it onto other texts.
  kUeberMax = 1, kUnterMin, kKeinWert, kKeineZahl, kWertKeineZahl, kKeinObjekt,
  kGeschlossen = 11, kGrenzenKeineZahl, kMinUnterAbs, kMaxUeberAbs, kMinUeberMax, kStufe,
};

const char* englishText(int n) {
  switch (n) {
    case kUeberMax: return "{1} is above the upper limit {2}";
    case kUnterMin: return "{1} is below the lower limit {2}";
    case kKeinWert: return "No value entered";
    case kKeineZahl: return "'{1}' is not a number";
    case kWertKeineZahl: return "The value is not a number";
    case kKeinObjekt: return "No input to edit";
    case kGeschlossen: return "The limit entry is closed";
    case kGrenzenKeineZahl: return "The limits must be numbers";
    case kMinUnterAbs: return "The minimum {1} is below the absolute minimum {2}";
    case kMaxUeberAbs: return "The maximum {1} is above the absolute maximum {2}";
    case kMinUeberMax: return "The minimum {1} is above the maximum {2}";
    case kStufe: return "The level {1} is outside 0..5";
    default: return "";
  }
}

// Fills the pattern in one pass, so braces inside an argument are not expanded again. With the
// arguments 12 and 10, "{1} is above the upper limit {2}" gives "12 is above the upper limit 10".
std::string formatText(int n, const std::vector<std::string>& args) {
  if (n == 0) return "";
  std::string pattern = textStore().lookup("Brenlo." + std::to_string(n)).value_or(englishText(n));
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 2 < pattern.size() && pattern[i + 2] == '}' && pattern[i + 1] >= '1' &&
        pattern[i + 1] <= '9') {
      size_t a = static_cast<size_t>(pattern[i + 1] - '1');
      // A placeholder without an argument vanishes from the text; "{0}" or a lone brace is copied
      // as it stands.
      if (a < args.size()) out += args[a];
      i += 2;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// A typed text of nothing but sign and point ("", "-", ".", "-.") is no value at all.
bool noValue(const std::string& typed) { return typed.find_first_not_of("-. ") == std::string::npos; }

}  // namespace

namespace BrenloEingabemaske {

void Eingabemaske::setEingabe(std::string text) {
  if (text == m_eingabe) return;
  m_eingabe = std::move(text);
  markChanged(vb::Prop::State);
}

// Number and arguments are both compared, since the same refusal with another number, such as 12
// and then 13 above the limit, is a new message to show.
void Eingabemaske::setMeldung(int text, std::vector<std::string> args) {
  if (text == m_meldung && args == m_meldungArgs) return;
  m_meldung = text;
  m_meldungArgs = std::move(args);
  markChanged(vb::Prop::State);
}

std::string Eingabemaske::Meldung() const { return formatText(m_meldung, m_meldungArgs); }

// Calling this with true on an open mask reloads the text and clears the message, but keeps the
// value and colour remembered for cancel(), because only a change from closed to open counts as
// opening.
void Eingabemaske::Offen(bool v) {
  bool opening = v && !m_offen;
  set(m_offen, v, vb::Prop::State);
  if (!v) return;
  // Opening starts from the value of the edited input, and remembers it for a cancel.
  setEingabe(m_objekt ? keypadText(m_objekt->Value()) : std::string());
  setMeldung(0);
  m_frisch = true;
  if (opening) {
    m_vorher = m_objekt ? m_objekt->Value() : Variant();
    m_vorherFarbe = m_objekt ? m_objekt->TextColor() : 0;
    m_geschrieben = false;
  }
}

// Only the pointer is taken here. Text, starting value and colour are read in Offen(true), so the
// input must be set before the mask opens.
void Eingabemaske::Objekt(VisiWinStudioLib::VWSVarIn* input) {
  if (input == m_objekt) return;
  m_objekt = input;
  markChanged(vb::Prop::State);
}

void Eingabemaske::press(std::string_view key) {
  if (!m_offen) return;
  // Kept aside because the branches clear m_frisch before they decide whether the old text is
  // replaced.
  bool frisch = m_frisch;
  std::string text = m_eingabe;
  if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') {
    m_frisch = false;
    if (frisch) text.clear();
    // Taken before the zero is stripped; the sign does not count towards the length, so "-" may be
    // followed by as many characters as an unsigned text has.
    bool negative = !text.empty() && text[0] == '-';
    // A lone leading zero gives way to the next digit: "0" then "5" is "5", not "05".
    if (text == "0" || text == "-0") text.pop_back();
    // A point typed first gets its zero with the first digit after it: "." then "5" is "0.5".
    if (text == "." || text == "-.") text.insert(text.size() - 1, 1, '0');
    if (text.size() < kMaxTyped + (negative ? 1 : 0)) text += key[0];
    setEingabe(std::move(text));
  } else if (key == ".") {
    m_frisch = false;
    if (frisch) text.clear();
    // A point alone stays a point: it is no value until a digit follows.
    if (text.find('.') == std::string::npos && text.size() < kMaxTyped) text += '.';
    setEingabe(std::move(text));
  } else if (key == "+/-") {
    // The sign and "back" work on the shown value instead of replacing it: with 12 just opened,
    // "+/-" gives "-12", and a following 3 gives "-123".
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
    setMeldung(0);
  } else if (key == "enter") {
    // The typed text is turned into a number first, and the mask closes only if enter() accepts
    // it. After a refusal it stays open with the text and the reason.
    double d;
    if (noValue(m_eingabe)) setMeldung(kKeinWert);
    else if (!parseNumber(m_eingabe, d)) setMeldung(kKeineZahl, {m_eingabe});
    else if (enter(Variant(d))) close();
  } else if (key == "close") {
    cancel();
  }
}

// Checks run from "no input" through "no value" and "not a number" to the limits, and each failure
// returns before the input is written. Callers may pass a number or a text.
bool Eingabemaske::enter(const Variant& value) {
  if (!m_offen) return false;
  if (!m_objekt) {
    setMeldung(kKeinObjekt);
    return false;
  }
  double d = 0;
  if (value.isEmpty() || value.isNull() || (value.isString() && noValue(value.rawString()))) {
    setMeldung(kKeinWert);
    return false;
  }
  // For a string, parseNumber() also fills d here; other numeric types get theirs from CDbl()
  // below. A Boolean is refused and named by its type.
  bool numeric = (value.isNumeric() && value.type() != VarType::Boolean) ||
                 (value.isString() && parseNumber(value.rawString(), d));
  if (!numeric) {
    setMeldung(kKeineZahl, {value.isString() ? value.rawString() : std::string(typeName(value.type()))});
    return false;
  }
  if (!value.isString()) d = CDbl(value);
  // This has to precede the limits: a NaN compares false with both of them and would pass as
  // within range.
  if (!std::isfinite(d)) {
    setMeldung(kWertKeineZahl);
    return false;
  }
  double lower, upper;
  // The bound is read only if its text parsed, as lower is unset otherwise. A value equal to a
  // limit is accepted.
  if (limitOf(m_objekt->LowerLimitText(), lower) && d < lower) {
    setMeldung(kUnterMin, {numberText(d), numberText(lower)});
    return false;
  }
  if (limitOf(m_objekt->UpperLimitText(), upper) && d > upper) {
    setMeldung(kUeberMax, {numberText(d), numberText(upper)});
    return false;
  }
  if (d == 0) d = 0;  // no "-0"
  // Whole numbers within 16 bits are written as Integer, the rest as Double: 5 becomes Integer 5,
  // while 2.5 and 40000 stay Double. The range test also keeps the cast from overflowing.
  bool whole = d == std::floor(d) && d >= INT16_MIN && d <= INT16_MAX;
  Variant next = whole ? Variant(static_cast<int16_t>(d)) : Variant(d);
  m_objekt->Value(next);
  // Green as after a knob edit, but only for a value that differs from the one it opened with.
  if (!(next == m_vorher)) m_objekt->TextColor(kGruen);
  // From now on cancel() has something to put back. The event comes last, so its handler finds the
  // text, message and flags already updated.
  m_geschrieben = true;
  setMeldung(0);
  setEingabe(numberText(d));
  m_frisch = true;
  if (EingabeAenderung) EingabeAenderung();
  return true;
}

// Leaves m_offen as it is; the handler of EingabeFertig is expected to hide the mask through
// Offen(false).
void Eingabemaske::close() {
  if (!m_offen) return;
  if (EingabeFertig) EingabeFertig();
}

void Eingabemaske::cancel() {
  if (!m_offen) return;
  // Without an accepted value the input is left alone, so cancelling an untouched mask writes
  // nothing. Clearing the flag keeps a second cancel() from writing again.
  if (m_geschrieben && m_objekt) {
    m_objekt->Value(m_vorher);
    m_objekt->TextColor(m_vorherFarbe);
    m_geschrieben = false;
  }
  // Read after the restore, so the keypad shows the value put back.
  setEingabe(m_objekt ? keypadText(m_objekt->Value()) : std::string());
  setMeldung(0);
  close();
}

const vb::PropertyTable& Eingabemaske::properties() const {
  // The table is built on the first call and shared by all masks; the writer therefore takes
  // everything from the control passed to it.
  static const vb::PropertyTable table{
      Control::properties(),
      {{vb::Prop::State, "mask", [](const vb::Control& c, JsonText& o) {
          const auto& m = vb::as<Eingabemaske>(c);
          o.beginObject().key("offen").boolean(m.Offen()).key("eingabe").string(m.Eingabe());
          o.key("meldung").string(m.Meldung()).key("objekt");
          if (m.Objekt()) o.string(m.Objekt()->key());
          else o.null();
          o.endObject();
        }}}};
  return table;
}

}  // namespace BrenloEingabemaske

namespace BrenloIniEingabe {

// Returns true only for text 0, so valid() can record a reason and return its verdict in one
// statement; refuse(0) clears the reason and reports success.
bool IniEingabe::refuse(int text, std::vector<std::string> args) {
  if (text != m_meldung || args != m_meldungArgs) {
    m_meldung = text;
    m_meldungArgs = std::move(args);
    markChanged(vb::Prop::State);
  }
  return text == 0;
}

std::string IniEingabe::Meldung() const { return formatText(m_meldung, m_meldungArgs); }

void IniEingabe::Offen(bool v) {
  set(m_offen, v, vb::Prop::State);
  // Closing drops the focus without raising LostFocus; only loseFocus() raises it.
  if (!v) m_focus = false;
  else refuse(0);  // a reason of an earlier opening does not carry over
}

bool IniEingabe::valid(double min, double max, int16_t level) {
  if (!m_offen) return refuse(kGeschlossen);
  // Tested first because a NaN would slip through each comparison below.
  if (std::isnan(min) || std::isnan(max)) return refuse(kGrenzenKeineZahl);
  if (min < m_absMin) return refuse(kMinUnterAbs, {numberText(min), numberText(m_absMin)});
  if (max > m_absMax) return refuse(kMaxUeberAbs, {numberText(max), numberText(m_absMax)});
  // With the two checks above, this puts both limits inside the absolute bounds. For bounds 0 to
  // 100, a minimum of 20 and a maximum of 10 pass those checks and fail here; equal limits are
  // accepted.
  if (min > max) return refuse(kMinUeberMax, {numberText(min), numberText(max)});
  if (level < 0 || level > 5) return refuse(kStufe, {std::to_string(level)});
  return refuse(0);
}

bool IniEingabe::check(double min, double max, int16_t level) { return valid(min, max, level); }

bool IniEingabe::confirm(double min, double max, int16_t level) {
  if (!valid(min, max, level)) return false;
  // All three are stored before the event, so its handler reads the new limits and level together.
  MinWert(min);
  MaxWert(max);
  Stufe(level);
  if (EingabeFertig) EingabeFertig();
  return true;
}

// Raises the same event as confirm(), but the stored limits and level are untouched, so the
// handler reads the old ones.
void IniEingabe::cancel() {
  if (!m_offen) return;
  refuse(0);
  if (EingabeFertig) EingabeFertig();
}

void IniEingabe::loseFocus() {
  // Cleared before the event, so HasFocus() is already false in the handler.
  m_focus = false;
  if (LostFocus) LostFocus();
}

const vb::PropertyTable& IniEingabe::properties() const {
  static const vb::PropertyTable table{
      Control::properties(),
      {{vb::Prop::State, "limits", [](const vb::Control& c, JsonText& o) {
          const auto& e = vb::as<IniEingabe>(c);
          o.beginObject().key("offen").boolean(e.Offen()).key("minWert").number(e.MinWert());
          o.key("maxWert").number(e.MaxWert()).key("stufe").integer(e.Stufe()).key("absMin").number(e.AbsMin());
          o.key("absMax").number(e.AbsMax()).key("meldung").string(e.Meldung()).key("objekt");
          if (e.Objekt()) o.string(e.Objekt()->key());
          else o.null();
          o.endObject();
        }}}};
  return table;
}

}  // namespace BrenloIniEingabe

namespace BrenloFußzeile {

const Fußzeile::Taste& Fußzeile::slot(int key) const {
  // setKey() goes through here before it edits, so this check also guards its own index into the
  // keys.
  if (key < 1 || key > Tasten) raise(Err::SubscriptOutOfRange, TypeName());
  return state().keys[static_cast<size_t>(key - 1)];
}

// The pool finds a state by this hash, so states that compare equal must give the same one; a new
// field belongs both here and in the comparison.
std::size_t FußzeileState::hash() const {
  std::size_t h = Frame::hash();
  for (const FußzeileTaste& t : keys) {
    // Enabled state takes bit 0, the text number bits 1 to 16 and the colour those from 17 up. An
    // enabled key with text 3 and colour 0 gives 1 + 6 = 7. The cast to uint16_t stops a negative
    // text number from spreading its sign over the colour bits.
    hashInto(h, static_cast<std::size_t>(t.aktiv) | static_cast<std::size_t>(static_cast<uint16_t>(t.textNummer)) << 1 |
                        static_cast<std::size_t>(t.farbe) << 17);
    // Hashed by its node, which works because equal texts share one.
    hashInto(h, t.grafik);
  }
  return h;
}

void Fußzeile::click(int key) {
  // The range is tested before slot() is called, so a wrong number from the host is dropped here
  // instead of raising an error.
  if (key < 1 || key > Tasten || !acceptsInput()) return;
  if (!slot(key).aktiv) return;  // the panel relies on this
  if (TasteClick) TasteClick(static_cast<int16_t>(key));
}

const vb::PropertyTable& Fußzeile::properties() const {
  static const vb::PropertyTable table{
      Control::properties(),
      {{vb::Prop::State, "keys", [](const vb::Control& c, JsonText& o) {
          o.beginArray();
          int k = 0;
          for (const Taste& t : vb::as<Fußzeile>(c).state().keys) {
            ++k;
            // A text may have a wording per key ("Standard.10000.10" accept, ".11" discard).
            std::string caption;
            if (t.textNummer != 0) {
              std::string n = "Standard." + std::to_string(t.textNummer);
              // For text 10000 on key 10, "Standard.10000.10" is tried first, then
              // "Standard.10000"; if neither exists the caption is empty. Text number 0 skips the
              // lookup.
              caption = textStore().lookup(n + "." + std::to_string(k)).value_or(textStore().lookup(n).value_or(""));
            }
            o.beginObject().key("aktiv").boolean(t.aktiv).key("farbe").integer(t.farbe).key("grafik").string(t.grafik.str());
            o.key("textNummer").integer(t.textNummer).key("caption").string(caption).endObject();
          }
          o.endArray();
        }}}};
  return table;
}

}  // namespace BrenloFußzeile

namespace BrenloFeld {

// The edges are written without names, so a reader tells them apart by position and their order
// must stay fixed.
const vb::PropertyTable& Feld::properties() const {
  static const vb::PropertyTable table{
      Control::properties(),
      {{vb::Prop::State, "edges", [](const vb::Control& c, JsonText& o) {
          const auto& f = vb::as<Feld>(c);
          o.beginArray().boolean(f.links).boolean(f.rechts).boolean(f.oben).boolean(f.unten).endArray();
        }}}};
  return table;
}

}  // namespace BrenloFeld

}  // namespace tavrel
