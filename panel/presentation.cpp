// Set-point presentation: locked, editable, changed.
#include "common/Guard.h"
#include "common/MGlobal.h"
#include "panel/Tavrel.h"
#include "platform/basic/Convert.h"

namespace tavrel {

using namespace MGlobal;

void Tavrel::EingabeDarstellen(bool MitGruen) {
  Guard g{"EingabeDarstellen"};
  for (int slot = 1; slot <= 36; ++slot) {
    // A disabled input raises no mouse events: the locked state alone keeps a user with too
    // low an access level away from the set-point.
    if (g.test([&] { return ZonenTab.at(slot).Sperrstufe() > ZugriffsStufe; })) {
      g([&] { SollWert(slot).Enabled(false); });
      g([&] { SollWert(slot).TextColor(kDunkelgrau); });
      g([&] { BeschreibungSoll(slot).TextColor(kDunkelgrau); });
      g([&] { BeschreibungSoll(slot).Enabled(false); });
    } else {
      g([&] { SollWert(slot).Enabled(true); });
      g([&] { BeschreibungSoll(slot).TextColor(kSchwarz); });
      g([&] { BeschreibungSoll(slot).Enabled(true); });
      if (g.test([&] { return SollWert(slot).TextColor() != kMarkiert || !MitGruen; }))
        g([&] { SollWert(slot).TextColor(kSchwarz); });
    }
  }
}

}  // namespace tavrel
