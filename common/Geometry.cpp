// Screen geometry: the effective resolution, the scale factors, and fitting a control to them.
#include <cctype>
#include <cmath>
#include <string>

#include "common/Guard.h"
#include "common/MGlobal.h"
#include "platform/basic/Convert.h"

namespace tavrel::MGlobal {

float screenTwipsPerPixel() { return 1440.0f / 96.0f; }

// Each value is its own guarded step, so one that fails is reported and keeps its former value
// while the rest still run. With W 1280 and a setting of 1024, FaktorX becomes 1024/1280 = 0.8 and
// FaktorY 768/1024 = 0.75.
void HoleAufloesung(int16_t W) {
  Guard g{"HoleAufloesung"};
  int16_t H = 0;
  // H stays 0 for a width outside these three; if target is set, the FaktorY step then raises
  // DivisionByZero and FaktorY keeps its old value.
  g([&] { H = W == 800 ? 600 : W == 1024 ? 768 : W == 1280 ? 1024 : 0; });
  g([&] { Aufloesung = CInt(variables().read("parameter<.aufloesung>")); });
  // The panel never scales up; a missing or too small setting means the design resolution.
  if (g.test([&] { return Aufloesung > W || Aufloesung < 800; })) g([&] { Aufloesung = W; });
  g([&] { AufloesungText = std::to_string(Aufloesung); });
  g([&] { TwipsProPixelX = screenTwipsPerPixel(); });
  g([&] { TwipsProPixelY = screenTwipsPerPixel(); });
  g([&] { FaktorX = static_cast<float>(static_cast<double>(Aufloesung) / W); });
  g([&] {
    int16_t target = Aufloesung == 800 ? 600 : Aufloesung == 1024 ? 768 : Aufloesung == 1280 ? 1024 : 0;
    if (target == 0) return;  // any other resolution keeps the previous factor
    if (H == 0) raise(Err::DivisionByZero);
    FaktorY = static_cast<float>(static_cast<double>(target) / H);
  });
  g([&] { Arabisch = CBool(variables().read("Ch-1.param_client<.arabisch>")); });
}

namespace {

std::string upper(const std::string& s) {
  std::string u;
  for (char c : s) u += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

// One coordinate: 0 scales the current value (snapped down to whole pixels), anything else is set.
void fit(Guard& g, vb::Control& c, const char* property, float given, float factor, float divisor,
         float twipsPerPixel, int16_t designWidth) {
  g([&] {
    if (given == 0) {
      if (Aufloesung != designWidth) {
        float current = CSng(c.Get(property));
        // Int drops the part pixel: a Left of 1000 with factor 0.8 and divisor 15 gives 53.3, so
        // 53 pixels, and at 15 twips each 795 is set.
        c.Let(property, Variant(static_cast<float>(Int(current * factor / divisor) * twipsPerPixel)));
      }
    } else {
      c.Let(property, Variant(given));
    }
  });
}

}  // namespace

// HoleAufloesung has to run first, because the scaling here reads the shared resolution, factors
// and twips per pixel it sets. At the design resolution, coordinates given as 0 are left
// untouched.
void PosObjekt(vb::Control& control, float height, float left, float top, float width, bool scaleFont,
               int16_t minFontSize, int16_t designWidth, int16_t designTwipsX, int16_t designTwipsY,
               bool noMirroring) {
  Guard g{"PosObjekt"};
  float sx = 0, sy = 0;
  g([&] {
    // Checked by hand, since a float division by zero gives infinity instead of an error for the
    // guard to report.
    if (designTwipsX == 0) raise(Err::DivisionByZero);
    sx = TwipsProPixelX * TwipsProPixelX / designTwipsX;
  });
  g([&] {
    if (designTwipsY == 0) raise(Err::DivisionByZero);
    sy = TwipsProPixelY * TwipsProPixelY / designTwipsY;
  });
  if (scaleFont) {
    int16_t size = 0;
    g([&] { size = CInt(control.Get("Font.Size")); });
    if (g.test([&] { return Aufloesung != designWidth; })) {
      g([&] { size = CInt(Int(FaktorY * CSng(control.Get("Font.Size")))); });
      // The minimum applies only to a scaled size: 12 at FaktorY 0.75 becomes 9, and a minFontSize
      // of 10 lifts it to 10.
      if (g.test([&] { return size < minFontSize; })) g([&] { size = minFontSize; });
    }
    if (g.test([&] { return upper(control.TypeName()) == "VWSINDEX"; })) {
      g([&] { control.Let("FontClass", Variant(std::to_string(size) + "LSU")); });
      if (g.test([&] {
            if (noMirroring || !Arabisch) return false;
            int16_t a = CInt(control.Get("Alignment"));
            // Only 0 to 2 are moved, to 3 to 5, so placing the same control again does not shift
            // it twice.
            return a >= 0 && a <= 2;
          }))
        g([&] { control.Let("Alignment", Variant(static_cast<int16_t>(CInt(control.Get("Alignment")) + 3))); });
    } else if (Aufloesung != designWidth) {
      // At the design resolution the design font stays as it is (15.75 pt is not cut to 16).
      g([&] { control.Let("Font.Size", Variant(static_cast<float>(size))); });
    }
  }
  fit(g, control, "Height", height, FaktorY, sy, TwipsProPixelY, designWidth);
  fit(g, control, "Left", left, FaktorX, sx, TwipsProPixelX, designWidth);
  fit(g, control, "Top", top, FaktorY, sy, TwipsProPixelY, designWidth);
  fit(g, control, "Width", width, FaktorX, sx, TwipsProPixelX, designWidth);
}

// With 15 twips per pixel and a divisor of 15, u is 15, so a value of 100 gives 15 * Int(6.67) =
// 90. The result stays 0 when a step fails.
int16_t KorrekturTwipPix(float value, int16_t direction, int16_t divisorX, int16_t divisorY) {
  Guard g{"KorrekturTwipPix"};
  int16_t result = 0;
  float p = 0, u = 0;
  int16_t d = 0;
  g([&] {
    p = direction == -1 ? TwipsProPixelX : TwipsProPixelY;
    d = direction == -1 ? divisorX : divisorY;
  });
  g([&] {
    if (d == 0) raise(Err::DivisionByZero);
    u = p * p / d;
  });
  g([&] {
    if (u == 0) raise(Err::DivisionByZero);
    result = CInt(Int(u) * Int(value / u));
  });
  return result;
}

}  // namespace tavrel::MGlobal
