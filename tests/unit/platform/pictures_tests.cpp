// The picture loader: real GIF and BMP files decoded, WMF recognised by its header, and
// every file that is missing, cut off or something else refused.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "TestSupport.h"
#include "platform/system/Services.h"

namespace tavrel {
namespace {

using testing::errorOf;
using testing::TempDir;

// The Visual Basic error number for an invalid picture. A file that can't be found raises 53
// instead.
constexpr int32_t kInvalidPicture = 481;

// A 3 x 2 GIF with two colours, written by giflib.
std::string writeGif(const std::string& path) {
  // Returns the bytes of the finished file, or an empty string if it could not be created, which
  // SetUp turns into a failure.
  int err = 0;
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &err);
  if (!gif) return "";
  GifColorType colors[2] = {{0, 0, 0}, {255, 0, 0}};
  ColorMapObject* map = GifMakeMapObject(2, colors);
  EGifPutScreenDesc(gif, 3, 2, 1, 0, map);
  EGifPutImageDesc(gif, 0, 0, 3, 2, false, nullptr);
  GifPixelType rows[2][3] = {{0, 1, 0}, {1, 0, 1}};
  for (auto& row : rows) EGifPutLine(gif, row, 3);
  // Closing writes the end of the file, so it has to come before the bytes are read back. The
  // colour map made above is still ours and is freed separately.
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return testing::readFile(path);
}

// Low byte first, as GIF, BMP and WMF all store their numbers: 0x0300 becomes the bytes 00 03.
// put32 builds on this and writes the low half first.
void put16(std::string& s, uint16_t v) { s += char(v & 0xFF), s += char(v >> 8); }
void put32(std::string& s, uint32_t v) { put16(s, uint16_t(v & 0xFFFF)), put16(s, uint16_t(v >> 16)); }

// A 3 x 2 BMP, 24 bits per pixel, rows padded to four bytes.
std::string bmpBytes() {
  // Three pixels of three bytes take 9 bytes, padded to 12. Two rows make 24 bytes of pixels.
  const int w = 3, h = 2, row = 12;
  std::string s = "BM";
  // The file size: 54 bytes of headers and 24 of pixels give 78. The loader can compare it with
  // what is really there.
  put32(s, 54 + row * h);
  put32(s, 0);
  put32(s, 54);
  put32(s, 40);
  put32(s, w);
  put32(s, h);
  put16(s, 1);
  put16(s, 24);
  put32(s, 0);
  put32(s, row * h);
  put32(s, 2835), put32(s, 2835), put32(s, 0), put32(s, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) s += std::string("\x10\x20\x30", 3);
    // Fills the row with 12 - 9 = 3 zero bytes.
    s += std::string(row - 3 * w, '\0');
  }
  return s;
}

// The standard metafile header, followed by the end-of-file record.
std::string wmfStandard() {
  std::string s;
  put16(s, 1), put16(s, 9), put16(s, 0x300);
  // Sizes in a metafile count 16-bit words: 9 for the header and 3 for the closing record, 12 in
  // all or 24 bytes.
  put32(s, 9 + 3);
  put16(s, 0), put32(s, 3), put16(s, 0);
  // The closing record: its own size of 3 words, then function number 0.
  put32(s, 3), put16(s, 0);
  return s;
}

// A placeable metafile with a bounding box of w x h: files of one size for any box.
std::string wmfPlaceable(uint16_t w = 1000, uint16_t h = 500) {
  std::string s;
  put32(s, 0x9AC6CDD7u);
  put16(s, 0);
  // The box as left, top, right and bottom. With the first two at 0, the last two are also its
  // width and height.
  put16(s, 0), put16(s, 0), put16(s, w), put16(s, h);
  put16(s, 1440);
  put32(s, 0);
  uint16_t sum = 0;
  // The checksum is the exclusive or of the ten words written so far, which are 20 bytes. Reading
  // through uint8_t keeps bytes above 0x7F from being widened as negative numbers and spoiling the
  // sum.
  for (size_t i = 0; i < 20; i += 2) sum ^= uint16_t(uint8_t(s[i]) | (uint8_t(s[i + 1]) << 8));
  put16(s, sum);
  return s + wmfStandard();
}

// Makes one GIF for all tests of the fixture to copy, cut short or rename. The bytes are kept in
// memory, so a test can write them under whatever name it needs.
class PictureLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gif = writeGif((dir.path() / "made.gif").string());
    ASSERT_FALSE(gif.empty());
  }
  // Writes the content, tries to load it and returns the error number. 0 means that the file
  // loaded, so comparing with an error number also catches a file accepted by mistake.
  int32_t failureOf(const std::string& name, const std::string& content) {
    std::string path = dir.write(name, content);
    auto e = errorOf([&] { loader.load(path); });
    return e ? e->Number() : 0;
  }
  TempDir dir;
  FilePictureLoader loader;
  std::string gif;
};

TEST_F(PictureLoaderTest, DecodesGifAndBmp) {
  auto g = loader.load(dir.write("Zone_800.gif", gif));
  EXPECT_EQ(g->format, "gif");
  EXPECT_EQ(g->width, 3);
  EXPECT_EQ(g->height, 2);
  EXPECT_EQ(g->path, (dir.path() / "Zone_800.gif").string());

  auto b = loader.load(dir.write("Hintergrund.bmp", bmpBytes()));
  EXPECT_EQ(b->format, "bmp");
  EXPECT_EQ(b->width, 3);
  EXPECT_EQ(b->height, 2);
}

// The names mislead on purpose: a BMP called .gif, a GIF called .BMP and one without an ending.
// Each must be told by its bytes.
TEST_F(PictureLoaderTest, FormatComesFromTheContentNotTheName) {
  EXPECT_EQ(loader.load(dir.write("eigentlich.gif", bmpBytes()))->format, "bmp");
  EXPECT_EQ(loader.load(dir.write("bild.BMP", gif))->format, "gif");
  EXPECT_EQ(loader.load(dir.write("ohne_endung", gif))->format, "gif");
}

// The size comes from the bounding box of the placeable header. A plain metafile has no such box,
// so only its format is checked.
TEST_F(PictureLoaderTest, RecognisesWmfHeaders) {
  auto p = loader.load(dir.write("F_Taste.wmf", wmfPlaceable()));
  EXPECT_EQ(p->format, "wmf");
  EXPECT_EQ(p->width, 1000);
  EXPECT_EQ(p->height, 500);
  EXPECT_EQ(loader.load(dir.write("plain.wmf", wmfStandard()))->format, "wmf");
}

TEST_F(PictureLoaderTest, TruncatedCopiesFail) {
  const std::string bmp = bmpBytes();
  // The cuts fall at telling places. The first 6 bytes of a GIF are its signature, and 13 include
  // the screen description. 54 bytes of the BMP are headers without pixels, and 22 of the metafile
  // are the placeable header alone. A header that reads well is not enough.
  const std::pair<std::string, std::string> cases[] = {
      {"gif 6 bytes", gif.substr(0, 6)},
      {"gif 13 bytes", gif.substr(0, 13)},
      {"gif half", gif.substr(0, gif.size() / 2)},
      {"gif without trailer", gif.substr(0, gif.size() - 1)},
      {"gif two short", gif.substr(0, gif.size() - 2)},
      {"bmp 2 bytes", bmp.substr(0, 2)},
      {"bmp 20 bytes", bmp.substr(0, 20)},
      {"bmp header only", bmp.substr(0, 54)},
      {"bmp one short", bmp.substr(0, bmp.size() - 1)},
      {"wmf placeable header only", wmfPlaceable().substr(0, 22)},
      {"wmf 10 bytes", wmfStandard().substr(0, 10)},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(failureOf("cut.gif", content), kInvalidPicture);
  }
}

TEST_F(PictureLoaderTest, MissingEmptyAndUnrelatedFilesFail) {
  // A missing file gives 53, whereas a file that is there but holds no picture gives 481.
  EXPECT_EQ(errorOf([&] { loader.load((dir.path() / "fehlt.gif").string()); })->Number(), 53);
  EXPECT_EQ(errorOf([&] { loader.load(dir.str()); })->Number(), 53);  // a folder is no picture file
  EXPECT_EQ(failureOf("leer.gif", ""), kInvalidPicture);
  EXPECT_EQ(failureOf("text.gif", "[Maschine1]\nTaste1=1\n"), kInvalidPicture);
  EXPECT_EQ(failureOf("png.gif", "\x89PNG\r\n\x1a\n0000000000000000"), kInvalidPicture);
  // A header that claims a huge screen, with nothing behind it.
  std::string huge = "GIF89a";
  put16(huge, 65535), put16(huge, 65535);
  // The length of 19 is given because the bytes contain nulls, at which a plain literal would end.
  huge += std::string("\0\0\0,\0\0\0\0\xff\xff\xff\xff\0\x02\x02\x44\x01\0;", 19);
  EXPECT_EQ(failureOf("huge.gif", huge), kInvalidPicture);
}

TEST_F(PictureLoaderTest, FailureNamesTheFile) {
  std::string path = dir.write("kaputt.bmp", "BM nonsense");
  auto e = errorOf([&] { loader.load(path); });
  ASSERT_TRUE(e);
  EXPECT_NE(e->Description().find(path), std::string::npos) << e->Description();
}

// Equal pointers show that the later loads returned the same picture object and did not decode
// again. With the two-second settle time a file just written is still compared by content, with
// zero its stamp is trusted at once.
TEST_F(PictureLoaderTest, AnUnchangedFileIsDecodedOnceAndShared) {
  std::string path = dir.write("Zone_800.gif", gif);
  // Just written (its content is compared) and long written (its stamp suffices).
  for (auto settle : {std::chrono::nanoseconds(std::chrono::seconds(2)), std::chrono::nanoseconds(0)}) {
    SCOPED_TRACE(settle.count());
    FilePictureLoader cache(settle);
    auto first = cache.load(path);
    EXPECT_EQ(cache.load(path), first);
    EXPECT_EQ(cache.load(path), first);
    EXPECT_EQ(cache.cached(), 1u);
  }
  // The cache belongs to the loader object, so two loaders give two pictures for the same path.
  EXPECT_NE(FilePictureLoader().load(path), loader.load(path)) << "each loader keeps its own";
}

// Takes one path through a series of changes, and every load must show the state on disk at that
// moment. Both settle times go through the same series, apart from the one step that needs a
// comparison of content.
TEST_F(PictureLoaderTest, AFileChangedOnDiskIsDecodedAgain) {
  for (auto settle : {std::chrono::nanoseconds(std::chrono::seconds(2)), std::chrono::nanoseconds(0)}) {
    SCOPED_TRACE(settle.count());
    FilePictureLoader cache(settle);
    TempDir d;
    std::string path = d.write("Taste.wmf", wmfPlaceable(1000, 500));
    // Puts size and format into one string, so that a single comparison shows which version was
    // loaded.
    auto box = [&] {
      auto p = cache.load(path);
      return std::to_string(p->width) + "x" + std::to_string(p->height) + " " + p->format;
    };
    EXPECT_EQ(box(), "1000x500 wmf");
    d.write("Taste.wmf", gif);  // another size
    EXPECT_EQ(box(), "3x2 gif");
    d.write("neu.wmf", wmfPlaceable(640, 480));  // replaced by another file
    std::filesystem::rename(d.path() / "neu.wmf", path);
    EXPECT_EQ(box(), "640x480 wmf");
    d.write("Taste.wmf", "kaputt");  // a broken file raises, and keeps nothing of before
    EXPECT_EQ(errorOf([&] { cache.load(path); })->Number(), kInvalidPicture);
    // The failed load also dropped the earlier picture. Kept, it could be handed out for a file
    // that no longer holds it.
    EXPECT_EQ(cache.cached(), 0u);
    d.write("Taste.wmf", wmfPlaceable(800, 600));
    EXPECT_EQ(box(), "800x600 wmf");
    // Left out for a settle time of zero. The two metafiles have the same length and may carry the
    // same time stamp, so a loader that trusts the stamp can't be expected to notice.
    if (settle.count() != 0) {
      // Rewritten in place at once, same size: only the content tells.
      d.write("Taste.wmf", wmfPlaceable(320, 240));
      EXPECT_EQ(box(), "320x240 wmf");
    }
    // The picture was cached a moment ago, but a file that is gone must still raise and not be
    // served from memory.
    std::filesystem::remove(path);
    EXPECT_EQ(errorOf([&] { cache.load(path); })->Number(), 53);
  }
}

}  // namespace
}  // namespace tavrel
