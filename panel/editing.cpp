// Set-point editing: a click opens the input mask (or, in limit-entry mode, the limit entry),
// the knob drags a zone's set-point in whole units, the limit entry's result becomes the
// set-point's preset, and the zone key switches a zone between its normal and service view.
#include <string>

#include "common/Guard.h"
#include "common/MGlobal.h"
#include "panel/Tavrel.h"
#include "platform/basic/Convert.h"
#include "platform/system/Services.h"

namespace tavrel {

namespace {

// Zones 1, 3 and 5 stand in the left column; an editor opens over the other column, so it
// never covers the zone it edits.
bool inLeftColumn(int slot) {
  return (slot >= 1 && slot <= 6) || (slot >= 13 && slot <= 18) || (slot >= 25 && slot <= 30);
}

// The limit text after the limit entry: the short form without its sign column.
std::string limitText(double v) {
  std::string s = Str(v);
  const auto first = s.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(' ');
  return s.substr(first, last - first + 1);
}

// Whether the knob of visible zone z may drag: the station is permitted to operate, the
// user's level reaches the Pass of the zone's set-point 1 and the limit-entry mode is off.
// A check that fails refuses the drag.
bool mayDrag(const Tavrel& p, Guard& g, int z) {
  bool permitted = false;
  g([&] {
    permitted = p.BedienFreigabe && p.ZugriffsStufe >= p.ZonenTab.at(Tavrel::slotOf(z, 1)).Sperrstufe() && !p.EingabeAktiv;
  });
  return permitted;
}

}  // namespace

void Tavrel::Sollwert_MouseDown(int16_t Index, int16_t, int16_t, float, float) {
  Guard g{"Sollwert_MouseDown"};
  const int slot = Index;
  if (g.test([&] { return !BedienFreigabe; })) {
    g([&] { messageBox().show(VWLanguage.Text("Standard.15000")); });
    return;
  }
  // A click while either editor is open is ignored silently: never a second editor.
  if (g.test([&] { return Eingabemaske.Offen() || IniEingabe.Offen(); })) return;

  for (int s = 1; s <= 36; ++s) g([&] { SollWert(s).Enabled(false); });

  if (g.test([&] { return EingabeAktiv; })) {
    g([&] { IniEingabe.Objekt(&SollWert(slot)); });
    g([&] { AktSollwert = Index; });
    g([&] { IniEingabe.AbsMin(ZonenTab.at(slot).abs_min); });
    g([&] { IniEingabe.AbsMax(ZonenTab.at(slot).abs_max); });
    g([&] { IniEingabe.MinWert(ZonenTab.at(slot).Min); });
    g([&] { IniEingabe.MaxWert(ZonenTab.at(slot).Max); });
    g([&] { IniEingabe.Stufe(ZonenTab.at(slot).Pass); });
    g([&] { IniEingabe.Parameter1("param_i1"); });
    g([&] { IniEingabe.Parameter2("param_i2"); });
    g([&] { IniEingabe.Left(MGlobal::FaktorX * (inLeftColumn(slot) ? 10650.0f : 1020.0f)); });
    g([&] { IniEingabe.Offen(true); });
    g([&] { IniEingabe.Visible(true); });
    g([&] { IniEingabe.SetFocus(); });
    g([&] { FußzeileFreigabe(false); });
  } else {
    g([&] { Eingabemaske.Objekt(&SollWert(slot)); });
    g([&] { beginEdit(slot); });
    g([&] { Eingabemaske.Left(MGlobal::FaktorX * (inLeftColumn(slot) ? 12345.0f : 2715.0f)); });
    g([&] { Eingabemaske.Offen(true); });
    g([&] { Eingabemaske.Visible(true); });
    g([&] { FußzeileFreigabe(false); });
  }
}

void Tavrel::Eingabemaske_EingabeAenderung() {
  Guard g{"Eingabemaske_EingabeAenderung"};
  g([&] { WerteGeaendert = true; });
  g([&] { Fußzeile.Grafik(10, "Standard\\OK.wmf"); });
  g([&] { Fußzeile.Grafik(11, "Standard\\ESC.wmf"); });
  g([&] { Fußzeile.TextNummer(10, 10000); });
  g([&] { Fußzeile.TextNummer(11, 10000); });
  g([&] { AenderungAktiv = true; });
  // Only the accept and discard keys: the rest of the footer stays locked.
  g([&] { Fußzeile.Aktiv(10, true); });
  g([&] { Fußzeile.Aktiv(11, true); });
  g([&] { ZeichnenPfeile(); });
}

void Tavrel::Eingabemaske_Eingabefertig() {
  Guard g{"Eingabemaske_Eingabefertig"};
  g([&] { Eingabemaske.Offen(false); });
  g([&] { Eingabemaske.Visible(false); });
  g([&] { endFinishedEdits(); });
  g([&] { EingabeDarstellen(true); });
  // A change from the mask or from an earlier knob drag keeps keys 10 and 11 armed.
  if (g.test([&] { return WerteGeaendert; })) {
    g([&] { Eingabemaske_EingabeAenderung(); });
  } else {
    g([&] { FußzeileFreigabe(true); });
  }
}

void Tavrel::Knopf_MouseDown(int16_t Index, int16_t, int16_t, float X, float) {
  Guard g{"Knopf_MouseDown"};
  if (mayDrag(*this, g, Index)) g([&] { KnopfStartX = X; });
}

void Tavrel::Knopf_MouseMove(int16_t Index, int16_t, int16_t, float X, float) {
  Guard g{"Knopf_MouseMove"};
  const int z = Index;
  if (g.test([&] { return KnopfStartX <= 0; })) return;
  // The zone comes from each move, not from the press: a move that reaches the knob of a
  // zone the user may not change writes nothing.
  if (!mayDrag(*this, g, z)) return;

  const float links = MGlobal::FaktorX * 2460.0f;
  const float rechts = MGlobal::FaktorX * 8460.0f;
  float L = 0;
  g([&] { L = Knopf(z).Left() + X - KnopfStartX; });
  if (g.test([&] { return links > L; })) g([&] { L = links; });
  if (g.test([&] { return rechts < L; })) g([&] { L = rechts; });

  // Single precision throughout, as the scale is defined: 12 twips at factor 1 are exactly
  // half a unit and round to 0.
  int16_t w = 0;
  g([&] {
    const float units = (L - links) * (250.0f / (MGlobal::FaktorX * 6000.0f));
    w = CInt(static_cast<double>(units));
  });
  // The lower limit first: only a value not below Min is compared with Max.
  if (g.test([&] { return w < ZonenTab.at(slotOf(z, 1)).Min; })) {
    g([&] { w = CInt(ZonenTab.at(slotOf(z, 1)).Min); });
  } else if (g.test([&] { return w > ZonenTab.at(slotOf(z, 1)).Max; })) {
    g([&] { w = CInt(ZonenTab.at(slotOf(z, 1)).Max); });
  }

  // Purely vertical moves repeat the last X: nothing to write.
  if (g.test([&] { return X == KnopfLetztX; })) return;
  g([&] { KnopfLetztX = X; });
  g([&] { beginEdit(slotOf(z, 1)); });
  g([&] { SollWert(slotOf(z, 1)).Value(Variant(w)); });
  g([&] { SollWert(slotOf(z, 1)).TextColor(kMarkiert); });
  g([&] { edited(slotOf(z, 1)) = true; });
  g([&] { FußzeileFreigabe(false); });
  g([&] { Eingabemaske_EingabeAenderung(); });
}

void Tavrel::Knopf_MouseUp(int16_t, int16_t, int16_t, float, float) {
  Guard g{"Knopf_MouseUp"};
  g([&] { KnopfStartX = 0; });
  g([&] { KnopfLetztX = 0; });
}

void Tavrel::IniEingabe_EingabeFertig() {
  Guard g{"IniEingabe_EingabeFertig"};
  g([&] { ZonenTab.change(AktSollwert, [&](PresetDef& r) { r.Min = IniEingabe.MinWert(); }); });
  g([&] { ZonenTab.change(AktSollwert, [&](PresetDef& r) { r.Max = IniEingabe.MaxWert(); }); });
  g([&] { ZonenTab.change(AktSollwert, [&](PresetDef& r) { r.Pass = CInt(static_cast<double>(IniEingabe.Stufe())); }); });
  g([&] { SollWert(AktSollwert).LowerLimitText(limitText(ZonenTab.at(AktSollwert).Min)); });
  g([&] { SollWert(AktSollwert).UpperLimitText(limitText(ZonenTab.at(AktSollwert).Max)); });
  g([&] { IniEingabe.Offen(false); });
  g([&] { IniEingabe.Visible(false); });
  // Stored before the footer unlocks, so nothing else can happen to the page meanwhile.
  g([&] { IniSchreiben(); });
  g([&] { EingabeDarstellen(false); });
  g([&] { FußzeileFreigabe(true); });
}

void Tavrel::IniEingabe_LostFocus() {
  Guard g{"IniEingabe_LostFocus"};
  // While open, the limit entry keeps the focus.
  if (g.test([&] { return IniEingabe.Offen(); })) g([&] { IniEingabe.SetFocus(); });
}

void Tavrel::Key_Click(int16_t Index) {
  Guard g{"Key_Click"};
  const int z = Index;
  auto picture = [&](const char* view) {
    return OcxName + "\\" + OcxName + view + MGlobal::AufloesungText + ".gif";
  };
  if (g.test([&] { return ZonenMarke(z); })) {
    g([&] { ZonenMarke(z) = false; });
    g([&] { Key(z).Picture(MGlobal::BildLaden(picture("_Service_"))); });
    for (int i = 2; i <= 6; ++i) {
      g([&] { SollWert(slotOf(z, i)).Visible(false); });
      g([&] { BeschreibungSoll(slotOf(z, i)).Visible(false); });
    }
    // The fault text is left to the cyclic refresh.
    g([&] { Zustand(z).Visible(true); });
  } else {
    g([&] { ZonenMarke(z) = true; });
    g([&] { Key(z).Picture(MGlobal::BildLaden(picture("_Look_"))); });
    for (int i = 2; i <= 6; ++i) {
      g([&] { SollWert(slotOf(z, i)).Visible(true); });
      g([&] { BeschreibungSoll(slotOf(z, i)).Visible(true); });
    }
    g([&] { Zustand(z).Visible(false); });
    g([&] { Fehler(z).Visible(false); });
  }
}

}  // namespace tavrel
