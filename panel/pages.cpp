// Page switching and the frame of the zone area.
#include <string>

#include "common/Guard.h"
#include "common/MGlobal.h"
#include "panel/Tavrel.h"
#include "platform/basic/Convert.h"

namespace tavrel {

using namespace MGlobal;

void Tavrel::SeiteWechseln() {
  Guard g{"SeiteWechseln"};
  // No refresh tick may run while the page is rebuilt.
  g([&] { Timer.Enabled(false); });
  const std::string group = "@" + OcxName + "." + MaschinenBez + ".";
  g([&] { Überschrift.TextRef(group + std::to_string((Seite - 1) * 10)); });
  for (int z = 1; z <= 6; ++z) {
    g([&] { Beschreibung(z).TextRef(group + std::to_string((Seite - 1) * 10 + z)); });
    g([&] { ZonenMarke(z) = false; });
    g([&] { Key(z).Picture(BildLaden(OcxName + "\\" + OcxName + "_Service_" + AufloesungText + ".gif")); });
  }
  // A change not yet accepted belongs to the page being left; the inputs now show another
  // page's zones.
  g([&] { AenderungAktiv = false; });
  g([&] { edited.fill(false); });
  // Limits first, so that the values arrive on inputs that already carry this page's limits.
  g([&] { IniLesen(); });
  g([&] { WerteLesen(); });

  // The page keys: a picture is set only when the key's state changes. Unlocking inside
  // WerteLesen only ever enables keys, so disabling at the first and last page happens here.
  if (g.test([&] { return Seite < 2; })) {
    if (g.test([&] { return TastenStatus(5).BildName != "leer"; })) {
      g([&] { Fußzeile.Grafik(5, "standard\\empty_" + AufloesungText + ".gif"); });
      g([&] { Fußzeile.Aktiv(5, false); });
      g([&] { TastenStatus(5).BildName = "leer"; });
    }
  } else {
    if (g.test([&] { return TastenStatus(5).BildName != "up"; })) {
      g([&] { Fußzeile.Grafik(5, "standard\\F_PageUp_" + AufloesungText + ".gif"); });
      g([&] { Fußzeile.Aktiv(5, true); });
      g([&] { TastenStatus(5).BildName = "up"; });
    }
  }
  if (g.test([&] { return Seite > 3; })) {
    if (g.test([&] { return TastenStatus(6).BildName != "leer"; })) {
      g([&] { Fußzeile.Grafik(6, "standard\\empty_" + AufloesungText + ".gif"); });
      g([&] { Fußzeile.Aktiv(6, false); });
      g([&] { TastenStatus(6).BildName = "leer"; });
    }
  } else {
    if (g.test([&] { return TastenStatus(6).BildName != "down"; })) {
      g([&] { Fußzeile.Grafik(6, "standard\\F_PageDown_" + AufloesungText + ".gif"); });
      g([&] { Fußzeile.Aktiv(6, true); });
      g([&] { TastenStatus(6).BildName = "down"; });
    }
  }

  // Every zone back to its normal view: only the first set-point and the status text.
  for (int z = 1; z <= 6; ++z) {
    for (int s = 2; s <= 6; ++s) {
      g([&] { SollWert(slotOf(z, s)).Visible(false); });
      g([&] { BeschreibungSoll(slotOf(z, s)).Visible(false); });
    }
    g([&] { Zustand(z).Visible(true); });
  }
  g([&] { Timer.Enabled(true); });
}

void Tavrel::Rahmen(const Variant& x1, const Variant& y1, const Variant& x2, int16_t y2) {
  Guard g{"Rahmen"};
  // A raised frame two pixels wide: light at the top and left, dark at the bottom and right.
  const Variant fifteen(static_cast<int16_t>(15)), thirty(static_cast<int16_t>(30));
  g([&] { UserControl.Line(CSng(x1), CSng(y1), CSng(x2), CSng(add(y1, fifteen)), kWeiss, true); });
  g([&] {
    int16_t bottom = CInt(static_cast<double>(y2) - 15);  // 16-bit arithmetic
    UserControl.Line(CSng(x1), static_cast<float>(bottom), CSng(x2), static_cast<float>(y2), kDunkelgrau, true);
  });
  g([&] { UserControl.Line(CSng(x1), CSng(y1), CSng(x1), static_cast<float>(y2), kWeiss); });
  g([&] {
    int16_t bottom = CInt(static_cast<double>(y2) - 15);
    UserControl.Line(CSng(add(x1, fifteen)), CSng(y1), CSng(add(x1, fifteen)), static_cast<float>(bottom), kWeiss);
  });
  g([&] {
    UserControl.Line(CSng(subtract(x2, fifteen)), CSng(add(y1, fifteen)), CSng(subtract(x2, fifteen)),
                     static_cast<float>(y2), kDunkelgrau);
  });
  g([&] {
    UserControl.Line(CSng(subtract(x2, thirty)), CSng(add(y1, thirty)), CSng(subtract(x2, thirty)),
                     static_cast<float>(y2), kDunkelgrau);
  });
}

}  // namespace tavrel
