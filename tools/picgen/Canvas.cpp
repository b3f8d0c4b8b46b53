// Scanline filling with even-odd rule on a supersampled grid, then a box filter per pixel.
#include "tools/picgen/Canvas.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace picgen {

namespace {

// Shapes are reduced to closed outlines and filled as solid colour into a grid finer than the
// output. Everything but fill ends in fillSpans, and a later shape overwrites the samples of an
// earlier one, so the order of calls decides what lies on top. Nothing is blended until reduce
// averages each block of samples into one pixel. The colours passed in are collected on the way
// and handed on with the image.
constexpr double kPi = 3.14159265358979323846;

// The built-in font: 5 columns x 7 rows per glyph, '#' set.
const std::map<char, const char*>& font() {
  // Built once, on the first call. A glyph is its seven rows joined into one string: '1' begins
  // with "  #  " and continues with " ##  ". A new glyph must fill all 35 cells, blanks at the end
  // included.
  static const std::map<char, const char*> glyphs{
      {'0', " ### #   ##   ##   ##   ##   # ### "},
      {'1', "  #   ##    #    #    #    #   ### "},
      {'2', " ### #   #    #   #   #   #   #####"},
      {'3', "#####   #   #     #     ##   # ### "},
      {'4', "   #   ##  # # #  # #####   #    # "},
      {'5', "######    ####     #    ##   # ### "},
      {'6', "  ##  #   #    #### #   ##   # ### "},
      {'7', "#####    #   #   #   #    #    #   "},
      {'8', " ### #   ##   # ### #   ##   # ### "},
      {'9', " ### #   ##   # ####    #   #  ##  "},
      {'A', " ### #   ##   #######   ##   ##   #"},
      {'B', "#### #   ##   ##### #   ##   ##### "},
      {'C', " ### #   ##    #    #    #   # ### "},
      {'D', "#### #   ##   ##   ##   ##   ##### "},
      {'E', "######    #    #### #    #    #####"},
      {'F', "######    #    #### #    #    #    "},
      {'G', " ### #   ##    # ####   ##   # ####"},
      {'H', "#   ##   ##   #######   ##   ##   #"},
      {'I', " ###   #    #    #    #    #   ### "},
      {'J', "  ###   #    #    #    # #  #  ##  "},
      {'K', "#   ##  # # #  ##   # #  #  # #   #"},
      {'L', "#    #    #    #    #    #    #####"},
      {'M', "#   ### ### # ## # ##   ##   ##   #"},
      {'N', "#   ##   ###  ## # ##  ###   ##   #"},
      {'O', " ### #   ##   ##   ##   ##   # ### "},
      {'P', "#### #   ##   ##### #    #    #    "},
      {'Q', " ### #   ##   ##   ## # ##  #  ## #"},
      {'R', "#### #   ##   ##### # #  #  # #   #"},
      {'S', " #####    #     ###     #    ##### "},
      {'T', "#####  #    #    #    #    #    #  "},
      {'U', "#   ##   ##   ##   ##   ##   # ### "},
      {'V', "#   ##   ##   ##   ##   # # #   #  "},
      {'W', "#   ##   ##   ## # ## # ## # # # # "},
      {'X', "#   ##   # # #   #   # # #   ##   #"},
      {'Y', "#   ##   # # #   #    #    #    #  "},
      {'Z', "#####    #   #   #   #   #    #####"},
      {'+', "       #    #  #####  #    #       "},
      {'-', "               #####               "},
      {'.', "                          ##   ##  "},
      {'/', "    #    #   #   #   #   #    #    "},
      {':', "      ##   ##        ##   ##       "},
      {' ', "                                   "},
  };
  return glyphs;
}

bool glyphBit(const char* g, int col, int row) {
  return g[row * 5 + col] == '#';  // every glyph has all 35 cells
}

}  // namespace

// The scale factors turn logical units into samples, not pixels: 39 pixels at 4 samples each over
// 100 units give 1.56 samples per unit. The logical sizes must not be zero. All samples start as
// uncovered.
Canvas::Canvas(int width, int height, double logicalW, double logicalH, int supersample)
    : m_w(width), m_h(height), m_ss(supersample),
      m_kx(width * supersample / logicalW), m_ky(height * supersample / logicalH),
      m_samples(static_cast<size_t>(width * supersample) * static_cast<size_t>(height * supersample), 0) {}

void Canvas::note(Rgb c) {
  // Keeps each colour once, in order of first use. Mixed colours that arise in reduce are not in
  // this list.
  if (std::find(m_used.begin(), m_used.end(), c) == m_used.end()) m_used.push_back(c);
}

void Canvas::fill(Rgb c) {
  note(c);
  // The set top byte marks a sample as covered; without it black would be 0 and count as
  // uncovered.
  std::fill(m_samples.begin(), m_samples.end(), 0xFF000000u | (c.r << 16) | (c.g << 8) | c.b);
}

void Canvas::fillSpans(const std::vector<Path>& ps, Rgb c) {
  note(c);
  const uint32_t value = 0xFF000000u | (uint32_t{c.r} << 16) | (uint32_t{c.g} << 8) | c.b;
  const int sw = m_w * m_ss, sh = m_h * m_ss;
  std::vector<double> xs;
  for (int sy = 0; sy < sh; ++sy) {
    const double y = (sy + 0.5) / m_ky;  // sample centre in logical units
    xs.clear();
    for (const Path& p : ps) {
      for (size_t i = 0; i < p.size(); ++i) {
        const Pt& a = p[i];
        const Pt& b = p[(i + 1) % p.size()];
        // The half-open test counts a corner lying exactly on the scan line for only one of two
        // edges that pass through it, so the crossings stay paired. Horizontal edges never match,
        // which also rules out a division by zero.
        if ((a.y <= y && b.y > y) || (b.y <= y && a.y > y)) xs.push_back(a.x + (y - a.y) / (b.y - a.y) * (b.x - a.x));
      }
    }
    // Crossings of all outlines are sorted together and then taken in pairs. An outline inside
    // another therefore splits the span and leaves a hole.
    std::sort(xs.begin(), xs.end());
    for (size_t i = 0; i + 1 < xs.size(); i += 2) {
      // Samples whose centre lies inside [x0, x1).
      int from = std::max(0, static_cast<int>(std::ceil(xs[i] * m_kx - 0.5)));
      // With one sample per unit, a span from 2.5 to 5 fills samples 2, 3 and 4. Shapes that share
      // an edge neither overlap nor leave a gap, and the clamping cuts off what sticks out
      // sideways.
      int to = std::min(sw, static_cast<int>(std::ceil(xs[i + 1] * m_kx - 0.5)));
      for (int sx = from; sx < to; ++sx) m_samples[static_cast<size_t>(sy) * sw + sx] = value;
    }
  }
}

void Canvas::rect(double x, double y, double w, double h, Rgb c) {
  polygon({{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}, c);
}

void Canvas::roundRect(double x, double y, double w, double h, double r, Rgb c) {
  // Limits the radius to half the shorter side, since larger corner arcs would cross each other.
  // For 44 x 38 a radius of 30 becomes 19.
  r = std::min({r, w / 2, h / 2});
  Path p;
  // The corners run clockwise from the top right, matching the angles below, which start at -90
  // degrees, straight up because y grows downwards. Changing the order of one without the other
  // would tangle the outline.
  const Pt corners[4] = {{x + w - r, y + r}, {x + w - r, y + h - r}, {x + r, y + h - r}, {x + r, y + r}};
  for (int k = 0; k < 4; ++k) {
    for (int i = 0; i <= 8; ++i) {
      double a = (k * 90 - 90 + i * 90.0 / 8) * kPi / 180;
      p.push_back({corners[k].x + r * std::cos(a), corners[k].y + r * std::sin(a)});
    }
  }
  polygon(p, c);
}

static Path ellipsePath(double cx, double cy, double rx, double ry) {
  Path p;
  // The last point is not repeated, because fillSpans joins it to the first.
  const int n = 96;
  for (int i = 0; i < n; ++i) {
    double a = 2 * kPi * i / n;
    p.push_back({cx + rx * std::cos(a), cy + ry * std::sin(a)});
  }
  return p;
}

void Canvas::ellipse(double cx, double cy, double rx, double ry, Rgb c) {
  polygon(ellipsePath(cx, cy, rx, ry), c);
}

void Canvas::ring(double cx, double cy, double outer, double inner, Rgb c) {
  // Both circles go into one call so that the even-odd rule leaves the middle untouched; whatever
  // was drawn there before stays visible.
  paths({ellipsePath(cx, cy, outer, outer), ellipsePath(cx, cy, inner, inner)}, c);
}

void Canvas::polygon(const Path& p, Rgb c) { fillSpans({p}, c); }
void Canvas::paths(const std::vector<Path>& ps, Rgb c) { fillSpans(ps, c); }

void Canvas::line(Pt a, Pt b, double width, Rgb c) {
  double dx = b.x - a.x, dy = b.y - a.y;
  double len = std::hypot(dx, dy);
  // A line without length has no direction, and the division below would fail, so nothing is
  // drawn.
  if (len == 0) return;
  // The normal, scaled to half the width, moves both ends to either side. From (0,0) to (10,0)
  // with width 2 the rectangle spans y from -1 to 1, with flat ends.
  double nx = -dy / len * width / 2, ny = dx / len * width / 2;
  polygon({{a.x + nx, a.y + ny}, {b.x + nx, b.y + ny}, {b.x - nx, b.y - ny}, {a.x - nx, a.y - ny}}, c);
}

void Canvas::polyline(const Path& p, double width, Rgb c) {
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    line(p[i], p[i + 1], width, c);
    // Only inner points get a joint, so the two ends of the polyline stay flat.
    if (i + 2 < p.size()) circle(p[i + 1].x, p[i + 1].y, width / 2, c);  // round joints
  }
}

double Canvas::textWidth(const std::string& s, double height) {
  if (s.empty()) return 0;
  double cell = height / 7;
  // Each character takes five cells and a gap, and the last gap is dropped: two characters at
  // height 7 are 11 units wide.
  return (static_cast<double>(s.size()) * 6 - 1) * cell;
}

void Canvas::text(double x, double y, double height, const std::string& s, Rgb c, int align) {
  double cell = height / 7;
  double w = textWidth(s, height);
  double left = align < 0 ? x : align == 0 ? x - w / 2 : x - w;
  for (size_t i = 0; i < s.size(); ++i) {
    auto it = font().find(s[i]);
    // A character without a glyph, such as a small letter, draws nothing but keeps its place, so
    // the result still agrees with textWidth.
    if (it == font().end()) continue;
    for (int row = 0; row < 7; ++row)
      for (int col = 0; col < 5; ++col)
        if (glyphBit(it->second, col, row)) rect(left + (i * 6 + col) * cell, y + row * cell, cell, cell, c);
  }
}

Image Canvas::reduce() const {
  Image img;
  img.width = m_w;
  img.height = m_h;
  img.designColours = m_used;
  img.pixels.resize(static_cast<size_t>(m_w) * m_h);
  const int sw = m_w * m_ss;
  const int n = m_ss * m_ss;
  for (int y = 0; y < m_h; ++y) {
    for (int x = 0; x < m_w; ++x) {
      int covered = 0;
      unsigned r = 0, g = 0, b = 0;
      for (int j = 0; j < m_ss; ++j) {
        for (int i = 0; i < m_ss; ++i) {
          uint32_t s = m_samples[static_cast<size_t>(y * m_ss + j) * sw + (x * m_ss + i)];
          // Uncovered samples are left out of the sums, so the empty surroundings do not darken
          // the edge of a shape.
          if (!s) continue;
          ++covered;
          r += (s >> 16) & 0xFF;
          g += (s >> 8) & 0xFF;
          b += s & 0xFF;
        }
      }
      Pixel& p = img.pixels[static_cast<size_t>(y) * m_w + x];
      // A pixel is drawn when at least half of it is covered; its colour is the average of
      // the covered samples, so edges inside a drawing are smooth and outer edges stay crisp.
      p.opaque = covered * 2 >= n;
      // Adding half the divisor rounds to nearest: 200 and 101 give (301 + 1) / 2 = 151. A pixel
      // with no covered sample is skipped, which avoids dividing by zero and leaves its default
      // colour.
      if (covered) p.colour = Rgb{static_cast<uint8_t>((r + covered / 2) / covered),
                                  static_cast<uint8_t>((g + covered / 2) / covered),
                                  static_cast<uint8_t>((b + covered / 2) / covered)};
    }
  }
  return img;
}

}  // namespace picgen
