// Writers of the three picture formats the panel loads: GIF (through giflib), BMP and WMF.
// Each writes to a temporary file beside the target and renames it, so that an interrupted
// build never leaves a half-written picture behind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/picgen/Canvas.h"

namespace picgen {

// Uncovered pixels become the transparent colour when `transparent` is set, else white.
void writeGif(const std::string& path, const Image& img, bool transparent = true);
// 24 bits per pixel, uncovered pixels white.
void writeBmp(const std::string& path, const Image& img);

// A Windows metafile with a placeable header: filled polygons in logical units inside the
// bounding box 0, 0, width, height; `unitsPerInch` sets its natural size.
struct WmfPolygon {
  std::vector<std::pair<int16_t, int16_t>> points;
  uint32_t fill;     // 0x00BBGGRR
  uint32_t outline;  // 0x00BBGGRR
  int16_t outlineWidth;
};
void writeWmf(const std::string& path, int16_t width, int16_t height, uint16_t unitsPerInch,
              const std::vector<WmfPolygon>& polygons);

}  // namespace picgen
