// The cyclic refresh of the six visible zones: state, fault, actual value with its bar, and
// controller output, from each zone's live-value array.
#include <cstring>
#include <string>
#include <vector>

#include "common/Guard.h"
#include "common/MGlobal.h"
#include "panel/Tavrel.h"
#include "platform/basic/Convert.h"
#include "platform/system/Services.h"

namespace tavrel {

using namespace MGlobal;

void Tavrel::Timer_Timer() {
  Guard g{"Timer_Timer"};
  for (int z = 1; z <= 6; ++z) {
    // A zone whose live values cannot be read keeps its previous display for this tick
    // rather than showing another zone's values.
    Variant L;
    bool read = false;
    g([&] {
      L = variables().read(zoneVariable(z, "_heiz_l_"));
      read = true;
    });
    if (!read) continue;

    // Fault text; while the zone shows its service view the zone key owns its visibility.
    if (g.test([&] { return CDbl(L.at(1)) == 2; })) {
      g([&] { Fehler(z).TextRef("@" + OcxName + "." + CStr(add(L.at(0), Variant(static_cast<int16_t>(19))))); });
      if (g.test([&] { return !ZonenMarke(z); })) g([&] { Fehler(z).Visible(true); });
    } else {
      if (g.test([&] { return !ZonenMarke(z); })) g([&] { Fehler(z).Visible(false); });
    }

    // State: 0 off, 1 on, 2 fault; any other value leaves the state text as it was. A state
    // that cannot be evaluated takes the first branch.
    double state = 0;
    g([&] { state = CDbl(L.at(1)); });
    if (state == 0) {
      g([&] { Zustand(z).Color(kRot); });
      g([&] { Zustand(z).TextRef("@" + OcxName + ".11"); });
    } else if (state == 1) {
      g([&] { Zustand(z).Color(kGruen); });
      g([&] { Zustand(z).TextRef("@" + OcxName + ".10"); });
    } else if (state == 2) {
      g([&] { Zustand(z).Color(kRot); });
      g([&] { Zustand(z).TextRef("@" + OcxName + ".12"); });
    }

    // Actual value and bar: 24 x FaktorX twips per degree, full length 6000 x FaktorX at 250.
    g([&] { IstWert(z).Caption(CStr(L.at(4))); });
    if (g.test([&] { return CDbl(L.at(4)) > 0; })) {
      double length = 0;
      g([&] { length = CDbl(L.at(4)) * 6000 * FaktorX / 250; });
      if (g.test([&] { return length < 0; })) g([&] { length = 0; });
      if (g.test([&] { return 6000 * FaktorX < static_cast<float>(length); })) g([&] { length = 6000 * FaktorX; });
      // Only the width is cached: colours and visibility are set on every tick.
      if (g.test([&] { return length != AltWerte(z); })) {
        g([&] { Balken(z).Width(static_cast<float>(length)); });
        g([&] { AltWerte(z) = length; });
      }
      // The bounds come from the inputs, so an edit not yet written already counts.
      auto sum = [&](int s) { return CDbl(SollWert(slotOf(z, 1)).Value()) + CDbl(SollWert(slotOf(z, s)).Value()); };
      if (g.test([&] { return CDbl(L.at(4)) <= sum(2); })) {
        g([&] { Balken(z).FillColor(kBlau); });
        g([&] { Balken(z).BorderColor(kBlau); });
      } else if (g.test([&] { return CDbl(L.at(4)) >= sum(3); })) {
        g([&] { Balken(z).FillColor(kRot); });
        g([&] { Balken(z).BorderColor(kRot); });
      } else {
        g([&] { Balken(z).FillColor(kGruen); });
        g([&] { Balken(z).BorderColor(kGruen); });
      }
      g([&] { Balken(z).Visible(true); });
    } else {
      g([&] { Balken(z).Visible(false); });
    }

    g([&] { Y(z).Caption(CStr(L.at(5))); });
  }
}

// The tick changes the fault, state, actual value, bar and output of each zone, and the bar's
// cached width; it reads the zone's live values, its set-points, whether the zone shows its
// service view, the page, the machine and the text prefix.
std::vector<const void*> Tavrel::refreshKey() {
  Fehler.prefetch();
  Zustand.prefetch();
  IstWert.prefetch();
  Y.prefetch();
  Balken.prefetch();
  for (int z = 1; z <= 6; ++z)
    for (int s = 1; s <= 3; ++s) __builtin_prefetch(&SollWert(slotOf(z, s)));
  std::vector<const void*> key;
  key.reserve(6 * 10 + 4);
  auto add = [&](vb::Control& c) {
    c.share();
    key.push_back(c.identity());
    return key.back() != nullptr;
  };
  auto value = [&](uint64_t v) { key.push_back(reinterpret_cast<const void*>(static_cast<uintptr_t>(v))); };
  for (int z = 1; z <= 6; ++z) {
    if (!add(Fehler(z)) || !add(Zustand(z)) || !add(IstWert(z)) || !add(Balken(z)) || !add(Y(z))) return {};
    for (int s = 1; s <= 3; ++s)
      if (!add(SollWert(slotOf(z, s)))) return {};
    uint64_t width = 0;
    static_assert(sizeof width == sizeof(double));
    std::memcpy(&width, &AltWerte(z), sizeof width);
    value(width);
    value(ZonenMarke(z) ? 1 : 0);
  }
  key.push_back(&internedName(MaschinenBez, m_keyBez));
  key.push_back(&internedName(OcxName, m_keyOcx));
  value(Seite);
  value(Timer.Enabled() ? 1 : 0);
  return key;
}

bool Tavrel::refreshLike(HostedControl& done) {
  auto* o = dynamic_cast<Tavrel*>(&done);
  if (!o) return false;
  for (int z = 1; z <= 6; ++z) {
    Fehler(z).takeStateFrom(o->Fehler(z));
    Zustand(z).takeStateFrom(o->Zustand(z));
    IstWert(z).takeStateFrom(o->IstWert(z));
    Balken(z).takeStateFrom(o->Balken(z));
    Y(z).takeStateFrom(o->Y(z));
    AltWerte(z) = o->AltWerte(z);
  }
  return true;
}

}  // namespace tavrel
