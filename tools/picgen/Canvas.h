// A small drawing surface for the installation's pictures: filled shapes in a logical
// coordinate system, drawn supersampled and reduced to one colour per pixel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace picgen {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

constexpr Rgb rgb(uint32_t hex) {
  return Rgb{static_cast<uint8_t>(hex >> 16), static_cast<uint8_t>(hex >> 8), static_cast<uint8_t>(hex)};
}

struct Pt {
  double x, y;
};

using Path = std::vector<Pt>;

// One output pixel after reduction: its colour and whether it is covered at all.
struct Pixel {
  Rgb colour;
  bool opaque = false;
};

struct Image {
  int width = 0, height = 0;
  std::vector<Pixel> pixels;  // row by row, top first
  std::vector<Rgb> designColours;  // the colours the drawing used, for an exact palette
  const Pixel& at(int x, int y) const { return pixels[static_cast<size_t>(y * width + x)]; }
};

class Canvas {
 public:
  // width x height output pixels; the drawing uses logical units logicalW x logicalH;
  // every output pixel is sampled supersample x supersample times.
  Canvas(int width, int height, double logicalW, double logicalH, int supersample = 4);

  void fill(Rgb c);  // the whole surface, opaque
  void rect(double x, double y, double w, double h, Rgb c);
  void roundRect(double x, double y, double w, double h, double radius, Rgb c);
  void ellipse(double cx, double cy, double rx, double ry, Rgb c);
  void circle(double cx, double cy, double r, Rgb c) { ellipse(cx, cy, r, r, c); }
  void ring(double cx, double cy, double outer, double inner, Rgb c);
  void polygon(const Path& p, Rgb c);
  // Several outlines filled together by the even-odd rule (holes).
  void paths(const std::vector<Path>& ps, Rgb c);
  void line(Pt a, Pt b, double width, Rgb c);
  void polyline(const Path& p, double width, Rgb c);
  // Text in the built-in 5x7 font (digits, capital letters, "+-./:" and blank); height is
  // the capital height. align: -1 left, 0 centre, 1 right of x.
  void text(double x, double y, double height, const std::string& s, Rgb c, int align = -1);
  static double textWidth(const std::string& s, double height);

  Image reduce() const;
  int width() const { return m_w; }
  int height() const { return m_h; }

 private:
  void note(Rgb c);
  void fillSpans(const std::vector<Path>& ps, Rgb c);
  int m_w, m_h, m_ss;
  double m_kx, m_ky;  // logical unit -> sample
  std::vector<uint32_t> m_samples;  // 0 = uncovered, else 0xFF000000 | rgb
  std::vector<Rgb> m_used;
};

}  // namespace picgen
