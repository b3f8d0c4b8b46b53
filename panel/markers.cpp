// The scale markers: knob and arrows of the six visible zones, from the set-point inputs.
#include <algorithm>

#include "common/Guard.h"
#include "common/MGlobal.h"
#include "panel/Tavrel.h"
#include "platform/basic/Convert.h"

namespace tavrel {

using namespace MGlobal;

namespace {

// The scale shows 0..250. A value is held to that range before it becomes a position, so a
// value far outside pins its marker at the end instead of overflowing the 16-bit position.
double onScale(double v) { return std::clamp(v, 0.0, 250.0); }

// Left edge of an arrow for value v, pinned to the scale's ends.
void placeArrow(Guard& g, vb::Image& arrow, const auto& value) {
  int16_t b = 0;
  bool computed = false;
  g([&] {
    b = CInt(FaktorX * 2670.0 + onScale(value()) * (FaktorX * 6000.0) / 250.0);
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
      x = static_cast<float>(FaktorX * 2460.0 + onScale(value(z, 1)) * (FaktorX * 6000.0) / 250.0);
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
