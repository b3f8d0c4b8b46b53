// The drawings: flat symbols in a few strong colours, sized to the panel's controls.
#include "tools/picgen/Pictures.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "tools/picgen/Canvas.h"
#include "tools/picgen/Writers.h"

namespace picgen {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The palette of the drawings.
constexpr Rgb kInk = rgb(0x263238);       // symbols, text
constexpr Rgb kSteel = rgb(0x546E7A);     // secondary parts
constexpr Rgb kLight = rgb(0xECEFF1);
constexpr Rgb kWhite = rgb(0xFFFFFF);
constexpr Rgb kBlue = rgb(0x1565C0);
constexpr Rgb kRed = rgb(0xD32F2F);
constexpr Rgb kGreen = rgb(0x2E7D32);
constexpr Rgb kAmber = rgb(0xFFB300);
constexpr Rgb kOrange = rgb(0xEF6C00);

// Design sizes in twips.
constexpr double kKnob = 585;
constexpr double kScaleW = 6330, kScaleH = 1275;
constexpr double kArrowW = 165, kArrowH = 180;
constexpr double kZoneKey = 615;
// Footer pictures: the footer is 19200 x 1620 twips with eleven keys and a caption line.
constexpr double kFooterKeyW = 1500, kFooterKeyH = 1350;

// Value v of the scale sits at this x inside the scale picture (twips): the centre of the
// knob and of the arrows for v, relative to the picture's left edge at 2685.
double scaleX(double v) { return 2460 + kKnob / 2 - 2685 + v * 24; }

struct Output {
  std::string root;
  int count = 0;
  void gif(const std::string& rel, const Canvas& c) {
    writeGif(root + "/" + rel, c.reduce());
    ++count;
  }
};

// A canvas of a design size at a resolution, drawn in logical units lw x lh.
Canvas canvasFor(const Resolution& r, double twipsW, double twipsH, double lw, double lh, int ss = 4) {
  int w = std::max(1, designPixels(twipsW, r.fx));
  int h = std::max(1, designPixels(twipsH, r.fy));
  return Canvas(w, h, lw, lh, ss);
}

// A canvas whose logical units are the design twips, exact to the pixel grid.
Canvas twipsCanvas(const Resolution& r, double twipsW, double twipsH, int ss = 4) {
  int w = std::max(1, designPixels(twipsW, r.fx));
  int h = std::max(1, designPixels(twipsH, r.fy));
  return Canvas(w, h, w * 15 / r.fx, h * 15 / r.fy, ss);
}

// ---- zone pictures -------------------------------------------------------------------------

void drawScale(Canvas& c, const Resolution& r) {
  const double px = 15 / r.fx, py = 15 / r.fy;  // one output pixel in twips
  const double trackTop = 1520 - 1085, trackBottom = 1985 - 1085;
  const double railY = 1980 - 1085 + kKnob / 2;
  // Track the bar runs in: recessed, from value 0 to 250.
  double x0 = scaleX(0) - px, x1 = scaleX(250) + px;
  c.rect(x0 - px, trackTop - py, x1 - x0 + 2 * px, trackBottom - trackTop + 2 * py, kSteel);
  c.rect(x0, trackTop, x1 - x0, trackBottom - trackTop, kLight);
  // Rail of the knob, with end stops.
  c.rect(x0, railY - py, x1 - x0, 2 * py, kSteel);
  c.rect(x0 - px, railY - 4 * py, 2 * px, 8 * py, kSteel);
  c.rect(x1 - px, railY - 4 * py, 2 * px, 8 * py, kSteel);
  // Ticks every 10 units, longer every 50; they end two pixels above the track, where the
  // arrows point. The values above them are the panel's text, at its text floor.
  const double tickBottom = trackTop - 2 * py;
  const double majorLen = std::min(8 * py, tickBottom - 10 * py);
  for (int v = 0; v <= 250; v += 10) {
    bool major = v % 50 == 0;
    double len = major ? majorLen : std::max(2 * py, majorLen / 2);
    double column = std::floor(scaleX(v) / px) * px;  // the pixel column that holds the value
    c.rect(column, tickBottom - len, px, len, kInk);
  }
  c.rect(x0, tickBottom, x1 - x0, py, kInk);  // base line of the ticks
}

void drawKnob(Canvas& c) {  // logical 100 x 100
  c.circle(50, 50, 48, kInk);
  c.circle(50, 50, 42, rgb(0xB0BEC5));
  c.circle(46, 45, 30, rgb(0xCFD8DC));
  c.rect(46, 6, 8, 44, kInk);  // the index points up at the value on the scale
}

void drawArrow(Canvas& c, Rgb fill, bool outline) {  // logical 100 x 100, pointing down
  if (outline) {
    c.polygon({{0, 0}, {100, 0}, {50, 100}}, kInk);
    c.polygon({{14, 8}, {86, 8}, {50, 80}}, fill);
  } else {
    c.polygon({{0, 0}, {100, 0}, {50, 100}}, fill);
  }
}

void drawServiceKey(Canvas& c) {  // logical 100 x 100: sliders, the service view
  for (int i = 0; i < 3; ++i) {
    double y = 25 + i * 25;
    c.rect(14, y - 4, 72, 8, kInk);
    double kx = i == 0 ? 34 : i == 1 ? 66 : 46;
    c.circle(kx, y, 11, kBlue);
  }
}

void drawLookKey(Canvas& c) {  // logical 100 x 100: an eye, back to the normal view
  c.ellipse(50, 50, 46, 28, kInk);
  c.ellipse(50, 50, 39, 21, kWhite);
  c.circle(50, 50, 17, kBlue);
  c.circle(50, 50, 8, kInk);
  c.circle(44, 44, 4, kWhite);
}

// ---- footer pictures (logical 100 x 90) ----------------------------------------------------

void drawPageUp(Canvas& c) {
  c.polygon({{50, 10}, {82, 44}, {62, 44}, {62, 80}, {38, 80}, {38, 44}, {18, 44}}, kBlue);
}

void drawPageDown(Canvas& c) {
  c.polygon({{50, 80}, {82, 46}, {62, 46}, {62, 10}, {38, 10}, {38, 46}, {18, 46}}, kBlue);
}

void drawExit(Canvas& c) {
  // An open door and an arrow leaving through it.
  c.paths({{{16, 10}, {56, 10}, {56, 80}, {16, 80}}, {{22, 16}, {50, 16}, {50, 80}, {22, 80}}}, kInk);
  c.polygon({{22, 16}, {42, 24}, {42, 86}, {22, 80}}, kSteel);
  c.rect(44, 39, 26, 12, kRed);
  c.polygon({{68, 30}, {88, 45}, {68, 60}}, kRed);
}

Path gearPath(double cx, double cy, double outer, double inner, int teeth) {
  Path p;
  for (int t = 0; t < teeth; ++t) {
    double a0 = 2 * kPi * t / teeth;
    double step = 2 * kPi / teeth;
    const double f[4] = {0.0, 0.18, 0.5, 0.68};
    const double rad[4] = {inner, outer, outer, inner};
    for (int k = 0; k < 4; ++k) {
      double a = a0 + f[k] * step;
      p.push_back({cx + rad[k] * std::cos(a), cy + rad[k] * std::sin(a)});
    }
  }
  return p;
}

Path circlePath(double cx, double cy, double r) {
  Path p;
  for (int i = 0; i < 64; ++i) p.push_back({cx + r * std::cos(2 * kPi * i / 64), cy + r * std::sin(2 * kPi * i / 64)});
  return p;
}

void drawEngine(Canvas& c) {  // the service (limit entry) key: a gear
  c.paths({gearPath(50, 45, 36, 27, 10), circlePath(50, 45, 11)}, kInk);
}

void drawUser(Canvas& c, int level) {
  c.circle(34, 27, 13, kSteel);
  c.roundRect(12, 45, 44, 38, 16, kSteel);
  c.text(76, 14, 42, std::to_string(level), kBlue, 0);
  for (int i = 0; i < 5; ++i) c.rect(63 + i * 6, 66, 4, 14, i < level ? kBlue : rgb(0xB0BEC5));
}

void drawHeating(Canvas& c) {
  for (int w = 0; w < 3; ++w) {
    Path wave;
    double x = 30 + w * 20;
    for (int i = 0; i <= 20; ++i) {
      double y = 10 + i * 2.4;
      wave.push_back({x + 6 * std::sin(i * kPi / 5), y});
    }
    c.polyline(wave, 6, kOrange);
  }
  c.roundRect(14, 66, 72, 14, 5, kInk);
}

void drawAlarm(Canvas& c) {
  c.polygon({{50, 6}, {92, 82}, {8, 82}}, kInk);
  c.polygon({{50, 18}, {82, 76}, {18, 76}}, kAmber);
  c.rect(46, 34, 8, 24, kInk);
  c.rect(46, 63, 8, 8, kInk);
}

void drawTrend(Canvas& c) {
  c.rect(14, 10, 6, 72, kInk);
  c.rect(14, 76, 74, 6, kInk);
  c.polyline({{24, 62}, {38, 44}, {52, 52}, {66, 24}, {84, 30}}, 6, kBlue);
  c.polyline({{24, 40}, {84, 40}}, 2, kRed);
}

void drawPrint(Canvas& c) {
  c.rect(28, 8, 44, 30, kInk);
  c.rect(32, 12, 36, 26, kWhite);
  c.roundRect(10, 34, 80, 34, 6, kInk);
  c.rect(76, 42, 7, 6, kGreen);
  c.rect(26, 58, 48, 28, kInk);
  c.rect(30, 58, 40, 24, kWhite);
  for (int i = 0; i < 3; ++i) c.rect(35, 64 + i * 6, 30, 2, kSteel);
}

void drawAccept(Canvas& c) { c.polyline({{20, 48}, {40, 68}, {80, 22}}, 12, kGreen); }

void drawMachine(Canvas& c, const MachineSymbol& m) {
  if (m.kind == "extruder") {
    c.polygon({{44, 4}, {68, 4}, {60, 22}, {52, 22}}, kSteel);  // hopper
    c.rect(10, 20, 20, 24, kInk);                                 // drive
    c.rect(30, 24, 60, 16, kSteel);                               // barrel
    for (int i = 0; i < 4; ++i) c.rect(36 + i * 13, 22, 7, 20, kOrange);  // heater bands
    c.polygon({{90, 26}, {96, 32}, {90, 38}}, kInk);              // die
  } else if (m.kind == "hotrunner") {
    c.rect(10, 8, 80, 14, kSteel);  // manifold
    for (int i = 0; i < 4; ++i) {
      double x = 18 + i * 20;
      c.rect(x, 22, 8, 16, kInk);
      c.rect(x - 2, 26, 12, 5, kOrange);
      c.polygon({{x, 38}, {x + 8, 38}, {x + 4, 45}}, kInk);
    }
  } else {
    c.paths({gearPath(50, 26, 20, 14, 8), circlePath(50, 26, 6)}, kSteel);
  }
  c.text(50, 56, 26, m.designation, kInk, 0);
}

// ---- background ------------------------------------------------------------------------------

void drawBackground(Canvas& c) {  // logical: the panel in design twips, 19200 x 15360
  c.fill(rgb(0xCFD8DC));
  c.rect(0, 0, 19200, 1560, kInk);               // header
  c.rect(0, 1560, 19200, 675, rgb(0x90A4AE));    // title line
  c.rect(0, 13740, 19200, 1620, rgb(0x37474F));  // footer
  for (int z = 0; z < 6; ++z) {
    double left = z % 2 == 0 ? 135 : 9765;
    double top = 2310 + (z / 2) * 3840;
    c.rect(left - 15, top - 15, 9330, 3630, rgb(0x90A4AE));
    c.rect(left, top, 9300, 3600, rgb(0xECEFF1));
  }
}

// ---- metafiles -----------------------------------------------------------------------------

std::vector<std::pair<int16_t, int16_t>> points(const Path& p) {
  std::vector<std::pair<int16_t, int16_t>> out;
  for (const Pt& q : p) out.emplace_back(static_cast<int16_t>(std::lround(q.x)), static_cast<int16_t>(std::lround(q.y)));
  return out;
}

void writeMetafiles(Output& out) {
  // 1000 x 900 units at 960 units per inch: 100 x 90 pixels on a 96 dpi screen.
  Path check{{170, 470}, {290, 350}, {420, 480}, {740, 150}, {860, 270}, {420, 730}};
  writeWmf(out.root + "/Standard/OK.wmf", 1000, 900, 960, {{points(check), 0x327D2E, 0x1B5E20, 10}});
  ++out.count;
  // A plus sign turned by 45 degrees.
  Path plus{{-70, -300}, {70, -300}, {70, -70}, {300, -70}, {300, 70}, {70, 70},
            {70, 300}, {-70, 300}, {-70, 70}, {-300, 70}, {-300, -70}, {-70, -70}};
  Path cross;
  for (const Pt& q : plus) {
    double a = kPi / 4;
    cross.push_back({500 + q.x * std::cos(a) - q.y * std::sin(a), 450 + q.x * std::sin(a) + q.y * std::cos(a)});
  }
  writeWmf(out.root + "/Standard/ESC.wmf", 1000, 900, 960, {{points(cross), 0x2F2FD3, 0x1C1CB7, 10}});
  ++out.count;
}

}  // namespace

bool validDesignation(const std::string& bez) {
  return !bez.empty() && bez.size() <= 16 &&
         std::all_of(bez.begin(), bez.end(), [](unsigned char ch) { return std::isalnum(ch) != 0; });
}

Resolution resolution(int pixels) {
  switch (pixels) {
    case 800: return {800, 800.0 / 1280, 600.0 / 1024};
    case 1024: return {1024, 1024.0 / 1280, 768.0 / 1024};
    case 1280: return {1280, 1.0, 1.0};
    default: throw std::invalid_argument("unsupported resolution " + std::to_string(pixels));
  }
}

int designPixels(double twips, double factor) {
  return static_cast<int>(std::floor(twips * factor / 15 + 1e-9));
}

int writeAll(const std::string& root, const std::vector<MachineSymbol>& machines,
             const std::vector<int>& resolutions) {
  std::filesystem::create_directories(root + "/Tavrel");
  std::filesystem::create_directories(root + "/Standard");
  Output out{root};
  for (int px : resolutions) {
    const Resolution r = resolution(px);
    const std::string res = std::to_string(px);
    {
      Canvas c = twipsCanvas(r, kScaleW, kScaleH);
      drawScale(c, r);
      out.gif("Tavrel/Tavrel_scale_" + res + ".gif", c);
    }
    {
      Canvas c = canvasFor(r, kKnob, kKnob, 100, 100);
      drawKnob(c);
      out.gif("Tavrel/Tavrel_knob_" + res + ".gif", c);
    }
    for (auto [name, colour] : {std::pair{"red", kRed}, std::pair{"blue", kBlue}}) {
      Canvas c = canvasFor(r, kArrowW, kArrowH, 100, 100);
      drawArrow(c, colour, c.width() >= 9);
      out.gif(std::string("Tavrel/Tavrel_") + name + "_" + res + ".gif", c);
    }
    {
      Canvas c = canvasFor(r, kZoneKey, kZoneKey, 100, 100);
      drawServiceKey(c);
      out.gif("Tavrel/Tavrel_Service_" + res + ".gif", c);
    }
    {
      Canvas c = canvasFor(r, kZoneKey, kZoneKey, 100, 100);
      drawLookKey(c);
      out.gif("Tavrel/Tavrel_Look_" + res + ".gif", c);
    }

    auto footer = [&](const std::string& name, const std::function<void(Canvas&)>& draw) {
      Canvas c = canvasFor(r, kFooterKeyW, kFooterKeyH, 100, 90);
      draw(c);
      out.gif("Standard/" + name + "_" + res + ".gif", c);
    };
    footer("empty", [](Canvas&) {});
    footer("F_PageUp", drawPageUp);
    footer("F_PageDown", drawPageDown);
    footer("F_Exit", drawExit);
    footer("F_engine", drawEngine);
    for (int level = 0; level <= 5; ++level)
      footer("F_user" + std::to_string(level), [level](Canvas& c) { drawUser(c, level); });
    footer("F_Heizung", drawHeating);
    footer("F_Alarm", drawAlarm);
    footer("F_Trend", drawTrend);
    footer("F_Print", drawPrint);
    footer("F_Accept", drawAccept);
    for (const MachineSymbol& m : machines)
      footer("Machinesymbol_" + m.designation, [&m](Canvas& c) { drawMachine(c, m); });

    {
      Canvas c(designPixels(19200, r.fx), designPixels(15360, r.fy), 19200, 15360, 1);
      drawBackground(c);
      writeBmp(root + "/Standard/service_" + res + ".bmp", c.reduce());
      ++out.count;
    }
  }
  writeMetafiles(out);
  return out.count;
}

}  // namespace picgen
