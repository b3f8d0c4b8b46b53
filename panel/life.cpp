// Construction, layout, first display and shut-down.
#include <string>

#include "common/Guard.h"
#include "common/MGlobal.h"
#include "panel/Tavrel.h"
#include "platform/basic/Convert.h"
#include "platform/system/Services.h"
#include "storage/MService.h"

namespace tavrel {

using namespace MGlobal;

namespace {

// 16-bit arithmetic of a caption or key number: an overflow is an error of the step.
int16_t checked16(long v) {
  // Callers nest it, checking each partial result, so a sum fails at the first 16-bit overflow
  // even where a later term would bring it back into range.
  if (v < INT16_MIN || v > INT16_MAX) raise(Err::Overflow);
  return static_cast<int16_t>(v);
}

// Every control is placed for design width 1280 at 15 twips per pixel, minimum font 8.
void pos(vb::Control& c, float height, float left, float top, float width, bool scaleFont) {
  // The arguments run height, left, top, width, not the usual left, top, width, height. Calls with
  // four zeros do not ask for an empty control: the frame lines further down measure the Heizung
  // containers that were passed this way.
  PosObjekt(c, height, left, top, width, scaleFont, 8, 1280, 15, 15, false);
}

}  // namespace

// Runs as a chain of guarded steps in which later ones use the fields set by earlier ones:
// OcxName, then Maschine, then MaschinenBez, then the scaling, then the placing of the controls.
// UserControl_Show relies on these fields, so it has to come after this method.
void Tavrel::UserControl_Initialize() {
  Guard g{"UserControl_Initialize"};
  g([&] { OcxName = HoleOCXNamen(); });
  g([&] { variables().write("Ch-1.intern<.ocxname>", Variant(OcxName)); });
  g([&] { Maschine = CInt(variables().read("Ch-1.intern<.aktuelle_maschine>")); });
  // The machine number is part of the variable's name, so Maschine has to be read first. With
  // Maschine 2 the name is parameter<.maschinenbez_2>.
  g([&] { MaschinenBez = CStr(variables().read("parameter<.maschinenbez_" + std::to_string(Maschine) + ">")); });
  g([&] {
    WerteGeaendert = false;
    EingabeAktiv = false;
    AenderungAktiv = false;
    Seite = 1;
  });
  g([&] { Eingabemaske.Offen(false); });
  g([&] { Eingabemaske.Visible(false); });
  g([&] { IniEingabe.Offen(false); });
  g([&] { IniEingabe.Visible(false); });
  g([&] { BedienFreigabe = pathService().operatingPermission() != 0; });
  // Held for the panel's later decisions: UserControl_Show picks the pictures of keys 3 and 4 by
  // it, and EingabeDarstellen locks each set-point whose level lies above it.
  g([&] { ZugriffsStufe = CInt(variables().read("Ch-1.intern<.passwort>")); });
  for (int n = 1; n <= 11; ++n) g([&] { TastenFarbe(n) = kGrau; });
  // Keep this ahead of the sizes below: from here on the method multiplies by FaktorX and FaktorY
  // and uses the twips per pixel.
  g([&] { HoleAufloesung(1280); });
  // At factor 1 and 15 twips per pixel, 15360 by 19200 twips is 1024 pixels high and 1280 wide.
  // UserControl_Resize repeats both values, so change them together.
  g([&] { UserControl.Height(15360 * FaktorY); });
  g([&] { UserControl.Width(19200 * FaktorX); });

  // Top 13740 plus height 1620 gives 15360, so the footer ends exactly at the panel's lower edge.
  g([&] { pos(Fußzeile, 1620 * FaktorY, 0, 13740 * FaktorY, 19200 * FaktorX, false); });
  g([&] { pos(Header, 1560 * FaktorY, 0, 0, 19200 * FaktorX, false); });
  g([&] { pos(Überschrift, 0, 0, 0, 0, true); });
  g([&] { pos(IniEingabe, 0, 0, 0, 0, false); });
  g([&] { pos(Eingabemaske, 0, 0, 0, 0, false); });

  for (int z = 1; z <= 6; ++z) {
    g([&] { pos(Balken(z), 0, 0, 0, 0, false); });
    g([&] { pos(Beschreibung(z), 0, 0, 0, 0, true); });
    g([&] { pos(BeschreibungIst(z), 0, 0, 0, 0, true); });
    g([&] { pos(BeschreibungY(z), 0, 0, 0, 0, true); });
    g([&] { pos(Bild(z), 0, 0, 0, 0, false); });
    g([&] { pos(Fehler(z), 0, 0, 0, 0, true); });
    g([&] { pos(Blau(z), 0, 0, 0, 0, false); });
    g([&] { pos(Heizung(z), 0, 0, 0, 0, false); });
    g([&] { pos(IstWert(z), 0, 0, 0, 0, true); });
    g([&] { pos(Key(z), 0, 0, 0, 0, false); });
    g([&] { pos(Knopf(z), 0, 0, 0, 0, false); });
    g([&] { pos(Rot(z), 0, 0, 0, 0, false); });
    g([&] { pos(Y(z), 0, 0, 0, 0, true); });
    g([&] { pos(Zustand(z), 0, 0, 0, 0, true); });
  }
  for (int slot = 1; slot <= 36; ++slot) {
    g([&] { pos(SollWert(slot), 0, 0, 0, 0, true); });
    g([&] { pos(BeschreibungSoll(slot), 0, 0, 0, 0, true); });
  }

  // The frame lines follow the containers as they were just scaled; the right-column lines
  // start two pixels left of the vertical line's right edge.
  g([&] {
    // The vertical line reaches from the top of zone 1 to the bottom of zone 6. Its left edge is
    // half its width before the middle: at factor 1 it covers 9540 to 9660, centred on 9600, half
    // of 19200. It must be placed before the other four lines, which take their left edge or width
    // from it.
    auto &H1 = Heizung(1), &H6 = Heizung(6);
    pos(Feld(1), H6.Top() + H6.Height() - H1.Top(), 9600 * FaktorX - 60 * FaktorX, H1.Top(), 120 * FaktorX, false);
  });
  g([&] {
    // The extra two pixels of width push the line under the vertical one, so no gap shows where
    // they meet. With Feld(1) at 9540 and 15 twips per pixel it ends at 9570.
    auto& H1 = Heizung(1);
    pos(Feld(2), 120 * FaktorY, H1.Left(), H1.Top() + H1.Height() + 2 * TwipsProPixelY,
        Feld(1).Left() - H1.Left() + 2 * TwipsProPixelX, false);
  });
  g([&] {
    auto &H1 = Heizung(1), &H3 = Heizung(3);
    pos(Feld(4), 120 * FaktorY, H1.Left(), H3.Top() + H3.Height() + 2 * TwipsProPixelY,
        Feld(1).Left() - H1.Left() + 2 * TwipsProPixelX, false);
  });
  g([&] {
    // Starts inside the vertical line, at 9540 + 120 - 30 = 9630 for factor 1, and has the same
    // width as its left counterpart Feld(2).
    auto& H1 = Heizung(1);
    pos(Feld(3), 120 * FaktorY, Feld(1).Left() + Feld(1).Width() - 2 * TwipsProPixelX,
        H1.Top() + H1.Height() + 2 * TwipsProPixelY, Feld(1).Left() - H1.Left() + 2 * TwipsProPixelX, false);
  });
  g([&] {
    auto &H1 = Heizung(1), &H3 = Heizung(3);
    pos(Feld(5), 120 * FaktorY, Feld(1).Left() + Feld(1).Width() - 2 * TwipsProPixelX,
        H3.Top() + H3.Height() + 2 * TwipsProPixelY, Feld(1).Left() - H1.Left() + 2 * TwipsProPixelX, false);
  });
}

void Tavrel::UserControl_Resize() {
  Guard g{"UserControl_Resize"};
  // The panel keeps its scaled design size whatever the host asks for.
  g([&] { UserControl.Height(15360 * FaktorY); });
  g([&] { UserControl.Width(19200 * FaktorX); });
}

// Reads the footer keys from the ini file, sets the texts, draws the background, fills the first
// page and then dresses the keys and zones. The page comes after the ini loop because
// SeiteWechseln overwrites the picture names of keys 5 and 6 with its own state words.
void Tavrel::UserControl_Show() {
  Guard g{"UserControl_Show"};
  // The file stays open for all ini reads up to CloseIni, including the one for key 3 after the
  // loop.
  g([&] { MService::OpenIni(OcxName + "\\" + OcxName + ".ini", true, false); });
  for (int k = 1; k <= 10; ++k) {
    const std::string entry = "F" + std::to_string(k);
    g([&] { TastenStatus(k).Vorhanden = MService::InputIniBoolean("Machine" + std::to_string(Maschine), entry, false); });
    if (g.test([&] { return TastenStatus(k).Vorhanden; })) {
      g([&] { TastenStatus(k).BildName = MService::InputIniString("Footer", entry, true); });
    } else {
      g([&] { TastenStatus(k).BildName = "Standard\\empty_" + AufloesungText + ".gif"; });
    }
    // Text number 1000 + 100 * machine + key: machine 3, key 2 gives 1302. Machine 317 is the last
    // that fits; 318 gives 32800, which raises, and the key gets no text number.
    g([&] { Fußzeile.TextNummer(k, checked16(checked16(1000 + checked16(100L * Maschine)) + k)); });
  }
  // Key 3 shows the user's access level; its name is built even when the key is not configured.
  g([&] {
    // Replaces the name the loop stored. An ini entry "P" at level 5 becomes "P5_" followed by the
    // resolution text and ".gif".
    TastenStatus(3).BildName = MService::InputIniString("Footer", "F3", true) + std::to_string(ZugriffsStufe) + "_" +
                               AufloesungText + ".gif";
  });
  g([&] { MService::CloseIni(); });

  for (int z = 1; z <= 6; ++z) {
    g([&] { BeschreibungIst(z).TextRef("@" + OcxName + ".0"); });
    g([&] { BeschreibungSoll(slotOf(z, 1)).TextRef("@" + OcxName + ".1"); });
    g([&] { BeschreibungSoll(slotOf(z, 2)).TextRef("@" + OcxName + ".2"); });
    g([&] { BeschreibungSoll(slotOf(z, 3)).TextRef("@" + OcxName + ".3"); });
  }

  // As in Visual Basic, drawing done while AutoRedraw is on goes into the lasting image and
  // survives a repaint. The frame must therefore be drawn before it is switched off again below.
  g([&] { UserControl.AutoRedraw(true); });
  // A missing or unreadable setting counts as false: the frame is drawn.
  Variant hintergrund;
  g([&] { hintergrund = variables().read("Ch-1.param_client<.hintergrundgrafik>"); });
  if (g.test([&] { return CBool(hintergrund); })) {
    g([&] { UserControl.Picture(BildLaden("Standard\\service_" + AufloesungText + ".bmp")); });
  } else {
    g([&] {
      // The frame ends at 13695, three design pixels above the footer at 13740. The lower edge is
      // a 16-bit value, so a FaktorY above about 2.39 overflows and no frame is drawn.
      Rahmen(Variant(static_cast<int16_t>(0)), Variant(2235 * FaktorY), Variant(19200 * FaktorX),
             CInt(static_cast<double>(13695 * FaktorY)));
    });
  }
  // Also starts the refresh timer as its last step. The zones are shown only afterwards, when
  // their texts, limits and values have been through the page build.
  g([&] { SeiteWechseln(); });
  for (int z = 1; z <= 6; ++z) g([&] { Heizung(z).Visible(true); });
  g([&] { UserControl.AutoRedraw(false); });

  // An unreadable machine count counts as one machine: no machine symbol.
  Variant anzahl;
  g([&] { anzahl = variables().read("parameter<.maschinenanzahl>"); });
  if (g.test([&] { return CDbl(anzahl) > 1; }))
    g([&] { Fußzeile.Grafik(9, "Standard\\Machinesymbol_" + MaschinenBez + "_" + AufloesungText + ".gif"); });
  if (g.test([&] { return ZugriffsStufe == 5; }))
    g([&] { Fußzeile.Grafik(4, "Standard\\F_engine_" + AufloesungText + ".gif"); });

  for (int k = 1; k <= 10; ++k) {
    // Key 4 stays in the loop even when it is not configured, since its picture depends on the
    // access level.
    if (!g.test([&] { return TastenStatus(k).Vorhanden || k == 4; })) continue;
    std::string s;
    g([&] {
      const std::string& name = TastenStatus(k).BildName;
      auto b = name.find_first_not_of(' ');
      // Trims spaces at both ends: "  a.gif " has b = 2 and its last character at 6, so 5
      // characters remain. A blank name gives an empty string and the key is skipped.
      s = b == std::string::npos ? "" : name.substr(b, name.find_last_not_of(' ') - b + 1);
    });
    if (!g.test([&] { return !s.empty(); })) continue;
    switch (k) {
      case 4:
        if (g.test([&] { return ZugriffsStufe == 5; }))
          g([&] { Fußzeile.Grafik(4, "Standard\\F_engine_" + AufloesungText + ".gif"); });
        break;
      case 1: case 2: case 3: case 7: case 8: case 10:
        g([&] { Fußzeile.Grafik(k, s); });
        g([&] { Fußzeile.Aktiv(k, true); });
        break;
      // Keys 5 and 6 must not join the cases above: their BildName now holds "leer", "up" or
      // "down", which is a state and not a picture file.
      default:  // page keys and the machine key have their own rules
        break;
    }
  }
  // The exit key lies outside the ini loop, which ends at 10, so no setting can remove it.
  g([&] { Fußzeile.Grafik(11, "Standard\\F_Exit_" + AufloesungText + ".gif"); });
  g([&] { Fußzeile.Aktiv(11, true); });

  // Every zone loads its own copy of the four pictures.
  const std::string base = OcxName + "\\" + OcxName;
  for (int z = 1; z <= 6; ++z) {
    g([&] { Knopf(z).Picture(BildLaden(base + "_knob_" + AufloesungText + ".gif")); });
    g([&] { Bild(z).Picture(BildLaden(base + "_scale_" + AufloesungText + ".gif")); });
    g([&] { Rot(z).Picture(BildLaden(base + "_red_" + AufloesungText + ".gif")); });
    g([&] { Blau(z).Picture(BildLaden(base + "_blue_" + AufloesungText + ".gif")); });
  }
}

void Tavrel::UserControl_Terminate() {
  Guard g{"UserControl_Terminate"};
  // Stopped first, so that no refresh tick starts while the panel is being shut down.
  g([&] { Timer.Enabled(false); });
  // From here on every failure is ignored; a panel that never reported touches no reporter.
  CloseReporter();
}

}  // namespace tavrel
