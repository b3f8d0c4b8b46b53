// GIF through giflib's encoder; BMP and WMF written byte by byte (both little-endian).
#include "tools/picgen/Writers.h"

#include <gif_lib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unordered_map>

namespace picgen {

namespace {

// The suffix goes on the full path, so the temporary file lands in the target's own directory and
// the later rename stays within one file system.
std::string temporaryFor(const std::string& path) { return path + ".part"; }

// Call this only once the temporary file is closed. The rename replaces an existing target; if it
// fails, the temporary is removed, and passing `ec` again keeps a failed removal from throwing a
// different error than the one naming the target.
void commit(const std::string& tmp, const std::string& path) {
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    throw std::runtime_error("cannot write '" + path + "'");
  }
}

// Palette: index 0 transparent, then every colour the drawing used (exact), then a colour
// cube for the blends at inner edges.
struct Palette {
  // Holds exactly 256 entries once constructed; the position of an entry is the pixel value
  // written to the GIF.
  std::vector<Rgb> colours;
  // Maps 0xRRGGBB to the palette index already found for it.
  std::unordered_map<uint32_t, uint8_t> cache;

  // Entry 0 is taken first, so at most 199 design colours follow, at 1 to 199. With up to 39 of
  // them the whole cube of 216 still fits (1 + 39 + 216 = 256); with more the cube stops early,
  // with fewer the rest is filled up to 256.
  explicit Palette(const std::vector<Rgb>& design) {
    colours.push_back(Rgb{255, 0, 255});
    for (const Rgb& c : design)
      if (colours.size() < 200) colours.push_back(c);
    // Six steps of 51 give the levels 0, 51, 102, 153, 204 and 255 per channel.
    const int steps = 6;
    for (int r = 0; r < steps && colours.size() < 256; ++r)
      for (int g = 0; g < steps && colours.size() < 256; ++g)
        for (int b = 0; b < steps && colours.size() < 256; ++b)
          colours.push_back(Rgb{static_cast<uint8_t>(r * 51), static_cast<uint8_t>(g * 51), static_cast<uint8_t>(b * 51)});
    while (colours.size() < 256) colours.push_back(Rgb{});
  }

  // Returns the nearest entry by weighted squared distance, green counting most and blue least.
  // For 100,100,100 the cube entry 102,102,102 scores 3*4 + 4*4 + 2*4 = 36 and wins over 51,51,51
  // with 21609.
  uint8_t index(Rgb c) {
    uint32_t key = (uint32_t{c.r} << 16) | (uint32_t{c.g} << 8) | c.b;
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    int best = 1;
    long bestD = -1;
    // Starts at 1 so that an opaque pixel can't get the transparent index, even when its colour
    // equals entry 0.
    for (size_t i = 1; i < colours.size(); ++i) {
      long dr = colours[i].r - c.r, dg = colours[i].g - c.g, db = colours[i].b - c.b;
      long d = 3 * dr * dr + 4 * dg * dg + 2 * db * db;
      if (bestD < 0 || d < bestD) {
        bestD = d;
        best = static_cast<int>(i);
      }
      // An exact match can't be beaten, and stopping here prefers a design colour over an equal
      // cube entry behind it.
      if (d == 0) break;
    }
    // The linear search runs once per distinct colour, not once per pixel.
    cache.emplace(key, static_cast<uint8_t>(best));
    return static_cast<uint8_t>(best);
  }
};

// Low byte first: 0x0300 is stored as 00 03.
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// Low word before high word, which together with put16 gives full little-endian order.
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v));
  put16(out, static_cast<uint16_t>(v >> 16));
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::string tmp = temporaryFor(path);
  {
    // If the open fails, the stream is already in a failed state, the write does nothing, and the
    // check below reports it.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Forces buffered data out now, so that a full disk shows up in the stream's state before it
    // is tested.
    out.flush();
    if (!out) throw std::runtime_error("cannot write '" + path + "'");
  }
  // The block above has closed the stream by now; Windows wouldn't rename a file that is still
  // open.
  commit(tmp, path);
}

}  // namespace

// Turns the pixels into palette indexes, hands giflib the same palette as the global colour map,
// and commits the file only when each giflib call, the closing one included, has succeeded.
void writeGif(const std::string& path, const Image& img, bool transparent) {
  Palette palette(img.designColours);
  std::vector<GifPixelType> indexes(img.pixels.size());
  for (size_t i = 0; i < img.pixels.size(); ++i) {
    const Pixel& p = img.pixels[i];
    indexes[i] = p.opaque ? palette.index(p.colour) : transparent ? 0 : palette.index(Rgb{255, 255, 255});
  }
  ColorMapObject* map = GifMakeMapObject(256, nullptr);
  if (!map) throw std::runtime_error("out of memory for a colour map");
  for (int i = 0; i < 256; ++i) {
    map->Colors[i].Red = palette.colours[static_cast<size_t>(i)].r;
    map->Colors[i].Green = palette.colours[static_cast<size_t>(i)].g;
    map->Colors[i].Blue = palette.colours[static_cast<size_t>(i)].b;
  }
  std::string tmp = temporaryFor(path);
  int error = 0;
  // `false` means no test for an existing file, so a temporary left by an interrupted run is
  // overwritten.
  GifFileType* gif = EGifOpenFileName(tmp.c_str(), false, &error);
  if (!gif) {
    GifFreeMapObject(map);
    throw std::runtime_error("cannot create '" + tmp + "': " + GifErrorString(error));
  }
  bool ok = true;
  // The transparency extension belongs to GIF89a. The version must be set before the screen
  // descriptor, because that call writes the file's signature.
  EGifSetGifVersion(gif, true);
  ok = ok && EGifPutScreenDesc(gif, img.width, img.height, 8, 0, map) == GIF_OK;
  if (ok && transparent) {
    // The last 0 is the transparent index, matching the value given to uncovered pixels above. The
    // extension applies to the image that follows, so it has to precede the image descriptor.
    GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, 0};
    GifByteType ext[4];
    size_t len = EGifGCBToExtension(&gcb, ext);
    ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext) == GIF_OK;
  }
  ok = ok && EGifPutImageDesc(gif, 0, 0, img.width, img.height, false, nullptr) == GIF_OK;
  for (int y = 0; ok && y < img.height; ++y)
    ok = EGifPutLine(gif, &indexes[static_cast<size_t>(y) * img.width], img.width) == GIF_OK;
  int closeError = 0;
  // Closing is needed after a failure too, as it releases giflib's handle; it also writes the
  // trailer, so its own failure spoils the picture.
  if (EGifCloseFile(gif, &closeError) != GIF_OK) ok = false;
  // giflib works on its own copy of the map, so this one is still ours to free.
  GifFreeMapObject(map);
  if (!ok) {
    std::remove(tmp.c_str());
    throw std::runtime_error("cannot write GIF '" + path + "'");
  }
  commit(tmp, path);
}

void writeBmp(const std::string& path, const Image& img) {
  // BMP rows are padded to a multiple of four bytes: width 5 needs 15 bytes and takes 16.
  const uint32_t rowBytes = (static_cast<uint32_t>(img.width) * 3 + 3) & ~3u;
  const uint32_t dataSize = rowBytes * static_cast<uint32_t>(img.height);
  std::vector<uint8_t> out;
  out.reserve(54 + dataSize);
  out.push_back('B');
  out.push_back('M');
  put32(out, 54 + dataSize);  // file size
  put32(out, 0);
  put32(out, 54);  // offset of the pixels
  put32(out, 40);  // BITMAPINFOHEADER
  put32(out, static_cast<uint32_t>(img.width));
  put32(out, static_cast<uint32_t>(img.height));  // positive: bottom row first
  put16(out, 1);
  put16(out, 24);
  put32(out, 0);  // BI_RGB
  put32(out, dataSize);
  // The unit is pixels per metre: 96 / 0.0254 = 3779.5, rounded up.
  put32(out, 3780);  // 96 dpi
  put32(out, 3780);
  // No colour table entries, which is why the pixels can start right after the two headers, at 14
  // + 40 = 54.
  put32(out, 0);
  put32(out, 0);
  for (int y = img.height - 1; y >= 0; --y) {
    for (int x = 0; x < img.width; ++x) {
      const Pixel& p = img.at(x, y);
      Rgb c = p.opaque ? p.colour : Rgb{255, 255, 255};
      out.push_back(c.b);
      out.push_back(c.g);
      out.push_back(c.r);
    }
    for (uint32_t pad = static_cast<uint32_t>(img.width) * 3; pad < rowBytes; ++pad) out.push_back(0);
  }
  writeBytes(path, out);
}

// The records are collected first, because the header in front of them states their total and
// largest size.
void writeWmf(const std::string& path, int16_t width, int16_t height, uint16_t unitsPerInch,
              const std::vector<WmfPolygon>& polygons) {
  // Records as 16-bit words: size in words (32 bits), function, parameters.
  std::vector<std::vector<uint16_t>> records;
  // The size counts itself (two words) and the function word, hence 3 plus the parameters:
  // SETWINDOWORG with two parameters is 5 words long.
  auto record = [&](uint16_t function, std::vector<uint16_t> params) {
    uint32_t size = static_cast<uint32_t>(3 + params.size());
    std::vector<uint16_t> r{static_cast<uint16_t>(size), static_cast<uint16_t>(size >> 16), function};
    r.insert(r.end(), params.begin(), params.end());
    records.push_back(std::move(r));
  };
  auto lo = [](uint32_t v) { return static_cast<uint16_t>(v); };
  auto hi = [](uint32_t v) { return static_cast<uint16_t>(v >> 16); };

  // Has to come before the window extent, which GDI ignores in the fixed mapping modes.
  record(0x0103, {8});  // SETMAPMODE MM_ANISOTROPIC
  record(0x020B, {0, 0});  // SETWINDOWORG y, x
  record(0x020C, {static_cast<uint16_t>(height), static_cast<uint16_t>(width)});  // SETWINDOWEXT y, x
  record(0x0102, {1});  // SETBKMODE TRANSPARENT
  record(0x0106, {1});  // SETPOLYFILLMODE ALTERNATE
  for (const WmfPolygon& p : polygons) {
    // Pen and brush take the two lowest free object slots, 0 and 1, and free them again.
    record(0x02FA, {0 /*PS_SOLID*/, static_cast<uint16_t>(p.outlineWidth), 0, lo(p.outline), hi(p.outline)});
    record(0x02FC, {0 /*BS_SOLID*/, lo(p.fill), hi(p.fill), 0});
    // Selects the pen in slot 0, then the brush in slot 1; the numbers follow from the order of
    // the two create records.
    record(0x012D, {0});
    record(0x012D, {1});
    // The point count leads, then x before y, unlike the y, x order of the window records. A
    // triangle has 7 parameters and makes a record of 10 words.
    std::vector<uint16_t> pts{static_cast<uint16_t>(p.points.size())};
    for (auto [x, y] : p.points) {
      pts.push_back(static_cast<uint16_t>(x));
      pts.push_back(static_cast<uint16_t>(y));
    }
    record(0x0324, pts);  // POLYGON
    // Without freeing both slots, the next polygon's pen and brush would land in 2 and 3, and the
    // object count of 2 in the header would no longer hold.
    record(0x01F0, {0});  // DELETEOBJECT
    record(0x01F0, {1});
  }
  record(0x0000, {});  // EOF

  // Starts with the 9 words of the standard header; the placeable header isn't counted. Without
  // polygons the records add 4 + 5 + 5 + 4 + 4 + 3 = 25, giving 34.
  uint32_t totalWords = 9;
  uint32_t maxRecord = 0;
  for (const auto& r : records) {
    totalWords += static_cast<uint32_t>(r.size());
    maxRecord = std::max<uint32_t>(maxRecord, static_cast<uint32_t>(r.size()));
  }

  std::vector<uint8_t> out;
  // Placeable header; its checksum is the XOR of its first ten words.
  std::vector<uint16_t> placeable{0xCDD7, 0x9AC6, 0, 0, 0, static_cast<uint16_t>(width),
                                  static_cast<uint16_t>(height), unitsPerInch, 0, 0};
  uint16_t checksum = 0;
  for (uint16_t w : placeable) checksum ^= w;
  for (uint16_t w : placeable) put16(out, w);
  put16(out, checksum);
  // Standard header.
  put16(out, 1);  // memory metafile
  put16(out, 9);  // header size in words
  put16(out, 0x0300);
  put32(out, totalWords);
  put16(out, 2);  // objects: one pen, one brush
  put32(out, maxRecord);
  put16(out, 0);
  for (const auto& r : records)
    for (uint16_t w : r) put16(out, w);
  writeBytes(path, out);
}

}  // namespace picgen
