// Loading and saving a page's limits: the presets of the page's 36 set-points between the
// preset database, the module's PresetTab, ZonenTab and the inputs' limit texts.
#include "common/Guard.h"
#include "platform/basic/Convert.h"
#include "platform/system/Services.h"
#include "panel/Tavrel.h"
#include "storage/MService.h"

namespace tavrel {

void Tavrel::IniLesen() {
  Guard g{"IniLesen"};
  int16_t n = 0;
  g([&] { n = MService::INI_Datenbank_Einlesen(OcxName + "\\" + OcxName + ".mdb", MaschinenBez, "alle"); });
  if (n <= 0) return;
  for (int z = 1; z <= 6; ++z) {
    for (int s = 1; s <= 6; ++s) {
      const int slot = slotOf(z, s);
      int16_t m = -1;
      g([&] { m = MService::INI_Daten_Lesen(zoneVariable(z, "_heiz_s_"), static_cast<int16_t>(s - 1)); });
      if (g.test([&] { return m > 0; })) {
        g([&] { ZonenTab.set(slot, MService::PresetTab(m)); });
      } else {
        // No row for this set-point: it must not keep another page's record or the start
        // values (level 0); it is locked for everyone below the service level.
        PresetDef none;
        none.var_name = zoneVariable(z, "_heiz_s_");
        none.offset_or_bitno = static_cast<int16_t>(s - 1);
        none.Pass = 5;
        none.Defekt = "no row";
        ZonenTab.set(slot, none);
      }
      g([&] { SollWert(slot).LowerLimitText(Str(ZonenTab.at(slot).Min)); });
      g([&] { SollWert(slot).UpperLimitText(Str(ZonenTab.at(slot).Max)); });
    }
  }
}

void Tavrel::IniSchreiben() {
  Guard g{"IniSchreiben"};
  for (int z = 1; z <= 6; ++z) {
    for (int s = 1; s <= 6; ++s) {
      const int slot = slotOf(z, s);
      int16_t m = -1;
      g([&] { m = MService::INI_Daten_Lesen(zoneVariable(z, "_heiz_s_"), static_cast<int16_t>(s - 1)); });
      if (g.test([&] { return m > 0; })) g([&] { MService::PresetTab(m) = ZonenTab.at(slot); });
      g([&] { SollWert(slot).LowerLimitText(Str(ZonenTab.at(slot).Min)); });
      g([&] { SollWert(slot).UpperLimitText(Str(ZonenTab.at(slot).Max)); });
    }
  }
  g([&] { MService::INI_Datenbank_Schreiben(OcxName + "\\" + OcxName + ".mdb", "alle"); });
  const MService::Speicherergebnis ergebnis = MService::LetzteSpeicherung;
  // The panel keeps how it went, not the machine's records read for going back (used below
  // only): a station that saved once would otherwise carry all of them.
  LetzteSpeicherung = {ergebnis.ok, ergebnis.geoeffnet, ergebnis.grund, ergebnis.konflikte, {}};
  if (!ergebnis.ok) {
    // Not saved: the page goes back to the limits and levels the file held, so that the
    // panel never shows (or grants) what is not stored.
    for (int slot = 1; slot <= 36; ++slot) {
      g([&] {
        for (const PresetDef& r : ergebnis.gelesen)
          if (!r.Bookmark.isEmpty() && r.Bookmark == ZonenTab.at(slot).Bookmark) ZonenTab.set(slot, r);
      });
      g([&] { SollWert(slot).LowerLimitText(Str(ZonenTab.at(slot).Min)); });
      g([&] { SollWert(slot).UpperLimitText(Str(ZonenTab.at(slot).Max)); });
    }
  }
  // The file as it is now, with what other writers saved meanwhile (a file that could not be
  // opened at all is not tried, and told, a second time).
  if (ergebnis.ok || ergebnis.geoeffnet) g([&] { IniLesen(); });
  if (!ergebnis.ok) g([&] { messageBox().show(VWLanguage.Text("Standard.15001")); });
  else if (!ergebnis.konflikte.empty()) g([&] { messageBox().show(VWLanguage.Text("Standard.15002")); });
}

}  // namespace tavrel
