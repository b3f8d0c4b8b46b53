// Set-points between the runtime and the set-point inputs. Element 1 of a zone's array is
// the lower tolerance, which the inputs show as a negative deviation.
#include <string>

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

void endSequence(Tavrel& p, Guard& g) {
  g([&] { p.EingabeDarstellen(false); });
  g([&] { p.FußzeileFreigabe(true); });
  g([&] { p.ZeichnenPfeile(); });
}

}  // namespace

void Tavrel::WerteLesen() {
  Guard g{"WerteLesen"};
  footerReset(*this, g);
  for (int z = 1; z <= 6; ++z) {
    // A zone whose array cannot be read keeps what its inputs show; it never gets the
    // previous zone's values.
    Variant werte;
    bool read = false;
    g([&] {
      werte = variables().read(zoneVariable(z, "_heiz_s_"));
      read = true;
    });
    if (!read) continue;
    for (int s = 1; s <= 6; ++s)
      g([&] { SollWert(slotOf(z, s)).Value(s == 2 ? negate(werte.at(1)) : werte.at(s - 1)); });
  }
  endSequence(*this, g);
}

void Tavrel::WerteSchreiben() {
  Guard g{"WerteSchreiben"};
  footerReset(*this, g);
  for (int z = 1; z <= 6; ++z) {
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
    for (int s = 1; s <= 6; ++s)
      g([&] {
        const Variant& v = SollWert(slotOf(z, s)).Value();
        werte.set(s - 1, s == 2 ? negate(v) : v);
      });
    g([&] { variables().write(name, werte); });
  }
  g([&] { variables().write(changeMarker(), Variant(static_cast<int16_t>(1))); });
  endSequence(*this, g);
}

}  // namespace tavrel
