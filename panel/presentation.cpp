// Set-point presentation (locked, editable, changed) and the scale markers.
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
    if (g.test([&] { return ZonenTab(slot).Sperrstufe() > ZugriffsStufe; })) {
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

namespace {

// Left edge of an arrow for value v, pinned to the scale's ends.
void placeArrow(Guard& g, vb::Image& arrow, const auto& value) {
  int16_t b = 0;
  bool computed = false;
  // A position that overflows 16 bits is reported and the arrow stays where it was.
  g([&] {
    b = CInt(FaktorX * 2670.0 + value() * (FaktorX * 6000.0) / 250.0);
    computed = true;
  });
  if (!computed) return;
  if (g.test([&] { return static_cast<float>(FaktorX * 2670) > b; })) g([&] { b = CInt(FaktorX * 2670.0); });
  if (g.test([&] { return FaktorX * 8670 < b; })) g([&] { b = CInt(FaktorX * 8670.0); });
  g([&] { arrow.Left(b); });
}

}  // namespace

void Tavrel::ZeichnenPfeile() {
  Guard g{"ZeichnenPfeile"};
  // Values are read afresh for each marker; 250 units span 6000 design twips.
  auto value = [&](int z, int s) { return CDbl(SollWert(slotOf(z, s)).Value()); };
  for (int z = 1; z <= 6; ++z) {
    placeArrow(g, Blau(z), [&] { return value(z, 1) + value(z, 2); });
    placeArrow(g, Rot(z), [&] { return value(z, 1) + value(z, 3); });

    float x = 0;
    int16_t k = 0;
    bool computed = false;
    g([&] {
      x = static_cast<float>(FaktorX * 2460.0 + value(z, 1) * (FaktorX * 6000.0) / 250.0);
      computed = true;
    });
    if (!computed) continue;
    // The knob stands on whole screen pixels; the arrows do not.
    g([&] { k = KorrekturTwipPix(x, -1, 15, 15); });
    if (g.test([&] { return static_cast<float>(FaktorX * 2460) > k; })) g([&] { k = CInt(FaktorX * 2460.0); });
    if (g.test([&] { return FaktorX * 8460 < k; })) g([&] { k = CInt(FaktorX * 8460.0); });
    g([&] { Knopf(z).Left(k); });
  }
}

}  // namespace tavrel
