// The drawn pictures themselves: the scale's ticks stand where the panel puts its markers,
// and the metafiles are well-formed.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Checks picture files of the source tree by decoding their bytes. The GIF scales are unpacked
// into pixels and searched for ticks at positions computed with the panel's own placement
// arithmetic, once per screen width. The metafiles are read as 16-bit words, first their two
// headers, then record by record up to the end.
const std::string kTree = TAVREL_TREE;

struct Decoded {
  int width = 0, height = 0;
  std::vector<int> index;  // palette index per pixel, -1 transparent
  std::vector<uint32_t> rgb;
  // Points outside the picture count as not dark, so callers may probe past its edges. The index
  // is tested first because transparent pixels carry a palette colour too.
  bool dark(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return false;
    size_t i = static_cast<size_t>(y * width + x);
    return index[i] >= 0 && rgb[i] == 0x263238;  // the ink of the ticks
  }
};

// Throws when the file cannot be opened or decoded, closing the handle first. The image's own
// palette takes precedence over the file's global one.
Decoded decodeGif(const std::string& path) {
  int error = 0;
  GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
  if (!gif) throw std::runtime_error("cannot open " + path);
  if (DGifSlurp(gif) != GIF_OK || gif->ImageCount < 1) {
    DGifCloseFile(gif, &error);
    throw std::runtime_error("cannot decode " + path);
  }
  Decoded d;
  d.width = gif->SWidth;
  d.height = gif->SHeight;
  GraphicsControlBlock gcb{};
  // With no graphics control block, -1 matches no palette index, so every pixel counts as opaque.
  int transparent = DGifSavedExtensionToGCB(gif, 0, &gcb) == GIF_OK ? gcb.TransparentColor : -1;
  const SavedImage& img = gif->SavedImages[0];
  ColorMapObject* map = img.ImageDesc.ColorMap ? img.ImageDesc.ColorMap : gif->SColorMap;
  for (int i = 0; i < d.width * d.height; ++i) {
    int c = img.RasterBits[i];
    d.index.push_back(c == transparent ? -1 : c);
    const GifColorType& k = map->Colors[c];
    d.rgb.push_back((uint32_t{k.Red} << 16) | (uint32_t{k.Green} << 8) | k.Blue);
  }
  DGifCloseFile(gif, &error);
  return d;
}

TEST(ScalePicture, TicksStandUnderKnobAndArrows) {
  for (int px : {800, 1024, 1280}) {
    SCOPED_TRACE(px);
    const double fx = px / 1280.0, fy = (px == 800 ? 600 : px == 1024 ? 768 : 1024) / 1024.0;
    Decoded scale = decodeGif(kTree + "/Tavrel/Tavrel_scale_" + std::to_string(px) + ".gif");
    // Screen pixels of the controls as the panel places them at 15 twips per pixel.
    const int scaleLeft = static_cast<int>(std::floor(2685 * fx / 15));
    const int knobWidth = static_cast<int>(std::floor(585 * fx / 15 + 1e-9));
    const int arrowWidth = static_cast<int>(std::floor(165 * fx / 15 + 1e-9));
    const int trackTop = static_cast<int>(std::floor((1520 - 1085) * fy / 15));
    // Asking for a clear pixel halfway to the next tick rules out a horizontal line, which would
    // be dark at both places.
    auto tickNear = [&](double centre, double between) {
      // A dark pixel within a pixel of the centre, in a row that is clear between the ticks.
      for (int y = 0; y < trackTop; ++y)
        for (int x = static_cast<int>(std::floor(centre - 1)); x <= static_cast<int>(std::floor(centre + 1)); ++x)
          if (scale.dark(x, y) && !scale.dark(static_cast<int>(between), y)) return true;
      return false;
    };
    for (int v = 0; v <= 250; v += 10) {
      SCOPED_TRACE(v);
      double knobLeft = std::floor((fx * 2460 + v * fx * 24) / 15);  // cut to pixels
      double knobCentre = knobLeft + knobWidth / 2.0 - scaleLeft;
      // The arrow is rounded to whole twips and keeps its fraction of a pixel, unlike the knob. At
      // width 800 and value 10 the knob's centre is 112 + 12 - 111 = 13, the arrow's about 121.27
      // + 3 - 111 = 13.27.
      double arrowLeft = std::nearbyint(fx * 2670 + v * fx * 24) / 15;
      double arrowCentre = arrowLeft + arrowWidth / 2.0 - scaleLeft;
      double between = knobCentre + (v < 250 ? 5 : -5) * fx * 24 / 15;
      // Half a pixel is taken off to get from a distance to a pixel's index: at width 1280 and
      // value 0 the centre is 4.5, the middle of pixel 4.
      EXPECT_TRUE(tickNear(knobCentre - 0.5, between)) << "knob centre " << knobCentre;
      EXPECT_TRUE(tickNear(arrowCentre - 0.5, between)) << "arrow centre " << arrowCentre;
    }
  }
}

// Low byte first. The casts keep bytes from 0x80 up from being sign-extended; at + 1 must lie
// inside the string.
uint16_t word(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

TEST(Metafiles, PlaceableHeaderRecordsAndEnd) {
  for (const char* name : {"OK.wmf", "ESC.wmf"}) {
    SCOPED_TRACE(name);
    std::ifstream in(kTree + "/Standard/" + name, std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(b.size(), 22u + 18u + 6u);
    ASSERT_EQ(b.size() % 2, 0u);
    EXPECT_EQ(word(b, 0), 0xCDD7);
    EXPECT_EQ(word(b, 2), 0x9AC6);
    uint16_t sum = 0;
    // The checksum is the XOR of the ten words before it.
    for (size_t i = 0; i < 20; i += 2) sum ^= word(b, i);
    EXPECT_EQ(word(b, 20), sum) << "placeable checksum";
    // Standard header: memory metafile, 9 words, version 3, size in words of all but the
    // placeable header.
    EXPECT_EQ(word(b, 22), 1);
    EXPECT_EQ(word(b, 24), 9);
    EXPECT_EQ(word(b, 26), 0x0300);
    uint32_t size = word(b, 28) | (uint32_t{word(b, 30)} << 16);
    EXPECT_EQ(size * 2, b.size() - 22);
    // Walk the records to the end record.
    size_t at = 22 + 18;
    bool end = false;
    int polygons = 0;
    while (at + 6 <= b.size()) {
      uint32_t words = word(b, at) | (uint32_t{word(b, at + 2)} << 16);
      uint16_t function = word(b, at + 4);
      // A record's size and function alone take three words. A size of zero would keep the walk on
      // the same spot for ever.
      ASSERT_GE(words, 3u);
      if (function == 0x0324) ++polygons;
      // Advancing before the end test leaves the position just past the end record, where the file
      // must stop.
      at += words * 2;
      if (function == 0) {
        end = true;
        break;
      }
    }
    EXPECT_TRUE(end);
    EXPECT_EQ(at, b.size()) << "nothing after the end record";
    EXPECT_GE(polygons, 1);
  }
}

}  // namespace
