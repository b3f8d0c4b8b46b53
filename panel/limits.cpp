// Loading and saving a page's limits: the presets of the page's 36 set-points between the
// preset database, the module's PresetTab, ZonenTab and the inputs' limit texts.
#include "common/Guard.h"
#include "platform/basic/Convert.h"
#include "platform/dao/Dao.h"
#include "platform/system/Services.h"
#include "panel/Tavrel.h"
#include "storage/MService.h"

namespace tavrel {

namespace {

// The limits or the level of a preset differ from what its read found: the operator's own.
bool geändert(const PresetDef& r) {
  const PresetDef::Stand& g = r.Gelesen();
  return r.Min != g.Min || r.Max != g.Max || r.Pass != g.Pass;
}

}  // namespace

void Tavrel::IniLesen() {
  Guard g{"IniLesen"};
  int16_t n = 0;
  g([&] { n = MService::INI_Datenbank_Einlesen(OcxName + "\\" + OcxName + ".mdb", MaschinenBez, "alle"); });
  // Taken while nothing else can run: PresetTab holds this read until another changes it.
  PresetStandGelesen = MService::PresetStand;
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
        none.merkeGelesen();
        ZonenTab.set(slot, none);
      }
      g([&] { SollWert(slot).LowerLimitText(Str(ZonenTab.at(slot).Min)); });
      g([&] { SollWert(slot).UpperLimitText(Str(ZonenTab.at(slot).Max)); });
    }
  }
}

void Tavrel::IniSchreiben() {
  Guard g{"IniSchreiben"};
  const std::string datei = OcxName + "\\" + OcxName + ".mdb";
  // PresetTab is the whole process's: a panel of another station (perhaps on another machine)
  // may have read into it since this one did. Then this machine's presets are read again
  // first, so that the save writes what this operator confirmed onto this machine's rows; the
  // page's records keep the numbers of this panel's own read, which the save compares with
  // the rows inside its transaction.
  if (PresetStandGelesen != MService::PresetStand) {
    g([&] { MService::INI_Datenbank_Einlesen(datei, MaschinenBez, "alle"); });
    PresetStandGelesen = MService::PresetStand;
  }
  // A set-point whose limits the operator changed but that has no row cannot be saved: that
  // is told rather than dropped. Without any rows (the file could not be read) the save
  // itself tells why.
  const bool zeilen = MService::PresetAnzahl > 0;
  std::string ohneZeile;
  bool ungelesen = false;
  for (int z = 1; z <= 6; ++z) {
    for (int s = 1; s <= 6; ++s) {
      const int slot = slotOf(z, s);
      int16_t m = -1;
      g([&] { m = MService::INI_Daten_Lesen(zoneVariable(z, "_heiz_s_"), static_cast<int16_t>(s - 1)); });
      if (g.test([&] { return m > 0; })) {
        g([&] { MService::PresetTab(m) = ZonenTab.at(slot); });
      } else if (geändert(ZonenTab.at(slot)) && !zeilen) {
        ungelesen = true;
      } else if (geändert(ZonenTab.at(slot))) {
        std::string why = "no preset row for set-point " + std::to_string(s - 1) + " of '" + zoneVariable(z, "_heiz_s_") +
                          "' (machine '" + MaschinenBez + "') in '" + datei + "': its limits are not saved";
        if (ohneZeile.empty()) ohneZeile = why;
        g([&] { raise(dao::DaoErr::NoCurrentRecord, why, "Tavrel"); });
        g([&] { ZonenTab.set(slot, ZonenTab.at(slot).wieGelesen()); });
      }
      g([&] { SollWert(slot).LowerLimitText(Str(ZonenTab.at(slot).Min)); });
      g([&] { SollWert(slot).UpperLimitText(Str(ZonenTab.at(slot).Max)); });
    }
  }
  g([&] { MService::INI_Datenbank_Schreiben(datei, "alle"); });
  const MService::Speicherergebnis ergebnis = MService::LetzteSpeicherung;
  // The panel keeps how it went, not the machine's records read for going back (used below
  // only): a station that saved once would otherwise carry all of them.
  LetzteSpeicherung = {ergebnis.ok, ergebnis.geoeffnet, ergebnis.grund, ergebnis.konflikte, {}};
  if (!ohneZeile.empty()) {
    LetzteSpeicherung.ok = false;
    if (ergebnis.ok) LetzteSpeicherung.grund = ohneZeile;
  } else if (ungelesen && ergebnis.ok) {
    // The file took the save, but this machine's rows could not be had to put the change on.
    LetzteSpeicherung.ok = false;
    LetzteSpeicherung.grund = "the presets of machine '" + MaschinenBez + "' in '" + datei +
                              "' could not be read: the limits are not saved";
    g([&] { raise(dao::DaoErr::NoCurrentRecord, LetzteSpeicherung.grund, "Tavrel"); });
  }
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
  if (!ergebnis.ok || (ungelesen && ohneZeile.empty())) g([&] { messageBox().show(VWLanguage.Text("Standard.15001")); });
  else if (!ohneZeile.empty()) g([&] { messageBox().show(VWLanguage.Text("Standard.15004")); });
  else if (!ergebnis.konflikte.empty()) g([&] { messageBox().show(VWLanguage.Text("Standard.15002")); });
}

}  // namespace tavrel
