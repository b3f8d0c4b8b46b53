// Footer locking and the footer keys' actions.
#include <string>

#include "common/Guard.h"
#include "panel/Tavrel.h"
#include "platform/basic/Convert.h"
#include "platform/system/Services.h"

namespace tavrel {

namespace {

// Accept and discard close an open input mask first, as its own close would: the mask
// edits an input of this page and must not outlive the values it was opened for.
void closeMask(Tavrel& p, Guard& g) {
  if (g.test([&] { return p.Eingabemaske.Offen(); })) g([&] { p.Eingabemaske_Eingabefertig(); });
}

}  // namespace

void Tavrel::FußzeileFreigabe(bool Freigabe) {
  Guard g{"FußzeileFreigabe"};
  if (Freigabe) {
    for (int n = 1; n <= 10; ++n) {
      // Unlocking only ever enables: a key whose rule does not hold keeps its state.
      bool rule = false;
      switch (n) {
        case 4:
          rule = g.test([&] { return ZugriffsStufe == 5; });
          break;
        case 5:
          rule = g.test([&] { return Seite > 1; });
          break;
        case 6:
          rule = g.test([&] { return Seite < 4; });
          break;
        case 9:
          // An unreadable machine count enables the key.
          rule = g.test([&] { return CDbl(variables().read("parameter<.maschinenanzahl>")) > 1; });
          break;
        default:  // 1, 2, 3, 7, 8, 10: configured for the machine
          rule = g.test([&] { return TastenStatus(n).Vorhanden; });
          break;
      }
      if (rule) g([&] { Fußzeile.Aktiv(n, true); });
      g([&] { Fußzeile.Farbe(n, TastenFarbe(n)); });
    }
    g([&] { Fußzeile.Aktiv(11, true); });
    // Key 11's colour was saved by the lock like the others'; give it back too.
    g([&] { Fußzeile.Farbe(11, TastenFarbe(11)); });
  } else {
    for (int n = 1; n <= 11; ++n) {
      g([&] { TastenFarbe(n) = static_cast<uint32_t>(CLng(static_cast<double>(Fußzeile.AktuelleFarbe(static_cast<int16_t>(n))))); });
      g([&] { Fußzeile.Aktiv(n, false); });
      g([&] { Fußzeile.Farbe(n, kGrau); });
    }
  }
}

void Tavrel::Fußzeile_TasteClick(int16_t Taste) {
  Guard g{"Fußzeile_TasteClick"};
  switch (Taste) {
    case 4:
      // An unreadable Offen tries the toggle.
      if (g.test([&] { return !IniEingabe.Offen() && !Eingabemaske.Offen() && !AenderungAktiv; })) {
        if (g.test([&] { return ZugriffsStufe == 5 && !EingabeAktiv; })) {
          g([&] { EingabeAktiv = true; });
          g([&] { Fußzeile.Farbe(4, kGruen); });
          // Kept for the next unlock too: a refresh or a page change unlocks the footer
          // without a lock before it, and the key must keep showing the mode.
          g([&] { TastenFarbe(4) = kGruen; });
        } else if (g.test([&] { return ZugriffsStufe == 5 && EingabeAktiv; })) {
          g([&] { EingabeAktiv = false; });
          g([&] { Fußzeile.Farbe(4, kGrau); });
          g([&] { TastenFarbe(4) = kGrau; });
        }
      }
      break;
    case 5:
    case 6: {
      // The footer should not report a disabled page key; should it ever, the page stays
      // within 1..4 and nothing is rebuilt.
      bool moved = false;
      g([&] {
        int16_t next = static_cast<int16_t>(Seite + (Taste == 5 ? -1 : 1));
        if (next < 0 || next > 255) raise(Err::Overflow);
        if (next < 1 || next > 4) return;
        Seite = static_cast<uint8_t>(next);
        moved = true;
      });
      if (moved) g([&] { SeiteWechseln(); });
      break;
    }
    case 10:
      closeMask(*this, g);
      g([&] { AenderungAktiv = false; });
      if (g.test([&] { return WerteGeaendert; })) g([&] { WerteSchreiben(); });
      break;
    case 11:
      closeMask(*this, g);
      if (g.test([&] { return AenderungAktiv; })) {
        g([&] { AenderungAktiv = false; });
        // Discarding drops the operator's edits: everything is read back.
        g([&] { edited.fill(false); });
        if (g.test([&] { return WerteGeaendert; })) g([&] { WerteLesen(); });
      }
      break;
    default:  // keys 1, 2, 3, 7, 8, 9 belong to the host's screen
      break;
  }
}

}  // namespace tavrel
