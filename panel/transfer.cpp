// Set-points between the runtime and the set-point inputs. Element 1 of a zone's array is
// the lower tolerance, which the inputs show as a negative deviation. Several stations share
// the machine's set-points: an accept replaces only what this panel changed, and a read
// while the operator edits keeps the operator's values.
#include <cstring>
#include <string>
#include <vector>

#include "common/Guard.h"
#include "common/MGlobal.h"
#include "panel/Tavrel.h"
#include "platform/basic/Convert.h"
#include "platform/system/Services.h"

namespace tavrel {

namespace {

// Maschine * 100 + base in 16-bit arithmetic; an overflow is an error of the step.
int16_t captionNumber(int16_t maschine, int base) {
  long product = 100L * maschine;
  if (product < INT16_MIN || product > INT16_MAX) raise(Err::Overflow);
  long sum = product + base;
  if (sum < INT16_MIN || sum > INT16_MAX) raise(Err::Overflow);
  return static_cast<int16_t>(sum);
}

// The footer reset both transfers begin with: keys 10 and 11 back to their normal role.
void footerReset(Tavrel& p, Guard& g) {
  g([&] { p.WerteGeaendert = false; });
  g([&] { p.Fußzeile.Farbe(10, kGrau); });
  g([&] { p.Fußzeile.Aktiv(10, false); });
  g([&] { p.TastenFarbe(10) = kGrau; });
  g([&] { p.Fußzeile.Grafik(10, p.TastenStatus(10).BildName); });
  g([&] { p.Fußzeile.Grafik(11, "Standard\\F_Exit_" + MGlobal::AufloesungText + ".gif"); });
  g([&] { p.Fußzeile.TextNummer(10, captionNumber(p.Maschine, 1010)); });
  g([&] { p.Fußzeile.TextNummer(11, captionNumber(p.Maschine, 1011)); });
}

// Element s - 1 of a zone's array in the form its input shows.
Variant inputForm(const Variant& werte, int s) { return s == 2 ? negate(werte.at(1)) : werte.at(s - 1); }

// Numbers compare by value: the runtime may hand back 185.0 for the 185 the keypad wrote.
bool sameValue(const Variant& a, const Variant& b) {
  if (a.isNumeric() && b.isNumeric()) {
    try {
      return CDbl(a) == CDbl(b);
    } catch (const RuntimeError&) {
    }
  }
  return a == b;
}

void endSequence(Tavrel& p, Guard& g) {
  g([&] { p.EingabeDarstellen(false); });
  g([&] { p.FußzeileFreigabe(true); });
  g([&] { p.ZeichnenPfeile(); });
}

}  // namespace

bool Tavrel::pendingEdit(int slot) const {
  return edited(slot) || !sameValue(SollWert(slot).Value(), runtimeValues(slot));
}

bool Tavrel::editing() const {
  return AenderungAktiv || Eingabemaske.Offen() || IniEingabe.Offen();
}

void Tavrel::beginEdit(int slot) {
  if (editBase(slot).isEmpty()) editBase(slot) = runtimeValues(slot).get();
}

void Tavrel::endFinishedEdits() {
  for (int slot = 1; slot <= 36; ++slot) {
    if (editBase(slot).isEmpty()) continue;
    bool inKeypad = Eingabemaske.Offen() && Eingabemaske.Objekt() == &SollWert(slot);
    if (!inKeypad && !pendingEdit(slot)) editBase(slot) = CompactVariant();
  }
}

std::vector<SetPointEdit> Tavrel::edits() const {
  std::vector<SetPointEdit> out;
  for (int slot = 1; slot <= 36; ++slot) {
    if (editBase(slot).isEmpty()) continue;
    SetPointEdit e;
    e.slot = slot;
    const int z = (slot - 1) / 6 + 1;
    e.setPoint = (slot - 1) % 6 + 1;
    try {
      e.zone = absoluteZone(z);
      e.variable = zoneVariable(z, "_heiz_s_");
      e.mine = SollWert(slot).Value();
    } catch (const RuntimeError&) {
      continue;
    }
    e.base = editBase(slot).get();
    e.machine = runtimeValues(slot).get();
    e.pending = pendingEdit(slot);
    e.overtaken = !sameValue(e.base, e.machine);
    out.push_back(std::move(e));
  }
  return out;
}

void Tavrel::overrule(int slot) {
  if (slot < 1 || slot > 36 || editBase(slot).isEmpty()) return;
  editBase(slot) = runtimeValues(slot).get();
}

void Tavrel::takeMachineValue(int slot) {
  if (slot < 1 || slot > 36) return;
  Guard g{"WerteLesen"};
  g([&] { SollWert(slot).Value(runtimeValues(slot).get()); });
  g([&] { SollWert(slot).TextColor(kSchwarz); });
  edited(slot) = false;
  editBase(slot) = CompactVariant();
  g([&] { ZeichnenPfeile(); });
}

// Reads the page's six set-point arrays into the inputs. With keepEdits (a read while an editor
// is open or a change waits) an input with a pending operator edit keeps the operator's value.
// A zone whose array cannot be read keeps what its inputs show; it never gets the previous
// zone's values.
void Tavrel::readSetPoints(bool keepEdits) {
  Guard g{"WerteLesen"};  // reported as the procedure the host called
  for (int z = 1; z <= 6; ++z) {
    Variant werte;
    bool read = false;
    g([&] {
      werte = variables().read(zoneVariable(z, "_heiz_s_"));
      read = true;
    });
    if (!read) continue;
    for (int s = 1; s <= 6; ++s)
      g([&] {
        const int slot = slotOf(z, s);
        Variant v = inputForm(werte, s);
        if (!keepEdits || !pendingEdit(slot)) SollWert(slot).Value(v);
        runtimeValues(slot) = std::move(v);
      });
  }
  endFinishedEdits();
}

void Tavrel::WerteLesen() {
  // The host calls this whenever any station changed a set-point; it may come in the middle
  // of an edit.
  Guard g{"WerteLesen"};
  // While an editor is open or a change waits, the footer, the colours and the open editor
  // stay as they are; a state that cannot be told keeps the operator's edit.
  if (g.test([&] { return editing(); })) {
    readSetPoints(true);
    g([&] { ZeichnenPfeile(); });
    return;
  }
  footerReset(*this, g);
  edited.fill(false);
  readSetPoints(false);
  endSequence(*this, g);
}

// The read-back changes the set-point inputs and their texts, the footer, the arrows and knobs,
// and of the panel the runtime values, the edit marks, the footer colours and the change flag.
// It reads besides these the machine's set-point arrays and machine count (the same for every
// panel in one pass), the page's records and the user's level, the footer keys' pictures and
// whether they exist, machine, page, text prefix and the screen values every panel shares. The
// key also holds the panel's other flags, so that it is rather too wide than too narrow. A panel
// that edits, or keeps a value the key cannot tell, reads for itself.
std::vector<const void*> Tavrel::readKey() {
  if (editing()) return {};
  edited.prefetch();
  editBase.prefetch();
  runtimeValues.prefetch();
  SollWert.prefetch();
  BeschreibungSoll.prefetch();
  Blau.prefetch();
  Rot.prefetch();
  Knopf.prefetch();
  std::vector<const void*> key;
  key.reserve(36 * 5 + 6 * 4 + 40);
  auto value = [&](uint64_t v) { key.push_back(reinterpret_cast<const void*>(static_cast<uintptr_t>(v))); };
  auto add = [&](vb::Control& c) {
    c.share();
    key.push_back(c.identity());
    return key.back() != nullptr;
  };
  // A number by its type and bits; a text or an array is not told apart here.
  auto number = [&](const Variant& v) {
    uint64_t bits = 0;
    switch (v.type()) {
      case VarType::Empty:
      case VarType::Null: break;
      case VarType::Boolean: bits = v.rawBool() ? 1 : 0; break;
      case VarType::Integer: bits = static_cast<uint16_t>(v.rawInteger()); break;
      case VarType::Long: bits = static_cast<uint32_t>(v.rawLong()); break;
      case VarType::Single: {
        uint32_t f = 0;
        float x = v.rawSingle();
        std::memcpy(&f, &x, sizeof f);
        bits = f;
        break;
      }
      case VarType::Double: {
        double x = v.rawDouble();
        std::memcpy(&bits, &x, sizeof bits);
        break;
      }
      default: return false;
    }
    value(static_cast<uint64_t>(v.type()));
    value(bits);
    return true;
  };
  // An input unlike its runtime value is told by the two in the key: the read replaces both.
  for (int slot = 1; slot <= 36; ++slot) {
    if (edited(slot) || !editBase(slot).isEmpty()) return {};
    if (!add(SollWert(slot)) || !add(BeschreibungSoll(slot))) return {};
    if (!number(runtimeValues(slot).get())) return {};
    key.push_back(&ZonenTab.at(slot));  // the pooled record: equal addresses, equal records
  }
  if (!add(Fußzeile)) return {};
  for (int z = 1; z <= 6; ++z) {
    if (!add(Blau(z)) || !add(Rot(z)) || !add(Knopf(z))) return {};
    value(ZonenMarke(z) ? 1 : 0);
  }
  for (int n = 1; n <= 10; ++n) {
    key.push_back(&TastenStatus(n).BildName.str());
    value(TastenStatus(n).Vorhanden ? 1 : 0);
  }
  for (int n = 1; n <= 11; ++n) value(TastenFarbe(n));
  value(static_cast<uint64_t>(static_cast<uint16_t>(Maschine)) | static_cast<uint64_t>(Seite) << 16 |
        static_cast<uint64_t>(static_cast<uint16_t>(ZugriffsStufe)) << 24 |
        static_cast<uint64_t>(static_cast<uint16_t>(AktSollwert)) << 40 | static_cast<uint64_t>(WerteGeaendert) << 56 |
        static_cast<uint64_t>(EingabeAktiv) << 57 | static_cast<uint64_t>(AenderungAktiv) << 58 |
        static_cast<uint64_t>(BedienFreigabe) << 59);
  key.push_back(&internedName(MaschinenBez, m_keyBez));
  key.push_back(&internedName(OcxName, m_keyOcx));
  // The screen values are the process's, the same for every panel; AufloesungText follows
  // Aufloesung.
  uint32_t factor = 0;
  std::memcpy(&factor, &MGlobal::FaktorX, sizeof factor);
  value(static_cast<uint64_t>(factor) | static_cast<uint64_t>(static_cast<uint16_t>(MGlobal::Aufloesung)) << 32);
  return key;
}

bool Tavrel::readLike(HostedControl& done) {
  auto* o = dynamic_cast<Tavrel*>(&done);
  if (!o || o == this) return false;
  for (int slot = 1; slot <= 36; ++slot) {
    SollWert(slot).takeStateFrom(o->SollWert(slot));
    BeschreibungSoll(slot).takeStateFrom(o->BeschreibungSoll(slot));
  }
  Fußzeile.takeStateFrom(o->Fußzeile);
  for (int z = 1; z <= 6; ++z) {
    Blau(z).takeStateFrom(o->Blau(z));
    Rot(z).takeStateFrom(o->Rot(z));
    Knopf(z).takeStateFrom(o->Knopf(z));
  }
  runtimeValues = o->runtimeValues;
  TastenFarbe = o->TastenFarbe;
  WerteGeaendert = o->WerteGeaendert;
  // The key had no edit marks and no edits begun, and the read leaves none: nothing to copy.
  return true;
}

void Tavrel::WerteSchreiben() {
  Guard g{"WerteSchreiben"};
  footerReset(*this, g);
  for (int z = 1; z <= 6; ++z) {
    // Only the set-points this panel changed replace the machine's current values: another
    // station may have written the others since this panel read them.
    FixedArray<bool, 1, 6> changed;
    bool any = false;
    for (int s = 1; s <= 6; ++s)
      g([&] {
        changed(s) = pendingEdit(slotOf(z, s));
        any = any || changed(s);
      });
    if (!any) continue;
    // The array read gives the value its shape; a zone whose read failed is not written,
    // so that no other zone's values and no empty value reach it.
    Variant werte;
    std::string name;
    bool read = false;
    g([&] {
      name = zoneVariable(z, "_heiz_s_");
      werte = variables().read(name);
      read = true;
    });
    if (!read) continue;
    const Variant machine = werte;
    for (int s = 1; s <= 6; ++s)
      if (changed(s))
        g([&] {
          const Variant& v = SollWert(slotOf(z, s)).Value();
          werte.set(s - 1, s == 2 ? negate(v) : v);
        });
    bool written = false;
    g([&] {
      variables().write(name, werte);
      written = true;
    });
    // Afterwards the zone's inputs show what the machine holds now: this panel's values
    // beside the other stations', or the machine's own when the write failed.
    const Variant& now = written ? werte : machine;
    for (int s = 1; s <= 6; ++s)
      g([&] {
        Variant v = inputForm(now, s);
        SollWert(slotOf(z, s)).Value(v);
        runtimeValues(slotOf(z, s)) = std::move(v);
      });
  }
  edited.fill(false);
  editBase.fill(CompactVariant());
  g([&] { variables().write(changeMarker(), Variant(static_cast<int16_t>(1))); });
  endSequence(*this, g);
}

}  // namespace tavrel
