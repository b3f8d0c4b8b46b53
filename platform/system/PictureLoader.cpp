#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/basic/RuntimeError.h"
#include "platform/system/Services.h"

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_FAILURE_USERMSG
#include <stb_image.h>

namespace tavrel {

namespace {

constexpr int32_t kInvalidPicture = 481;
constexpr std::uintmax_t kMaxFileSize = 64u << 20;  // no picture of the panel comes near this
constexpr int kMaxSide = 16384;
// How many files are kept at most (the installation has far fewer pictures; past it, all go).
constexpr size_t kMaxKept = 4096;

int64_t nanoseconds(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

using Bytes = std::vector<unsigned char>;

[[noreturn]] void invalid(const std::string& path, const std::string& why) {
  raise(kInvalidPicture, "Invalid picture: '" + path + "' (" + why + ")", "PictureLoader");
}

uint16_t le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t le32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// The decoder reads zeros past the end of its input, so a cut-off file would still "decode":
// walk the GIF's blocks and require every one of them complete, up to the trailer.
bool gifComplete(const Bytes& b) {
  size_t i = 13;
  if (b.size() < i) return false;
  if (b[10] & 0x80) i += 3u * (1u << ((b[10] & 7) + 1));
  auto skipSubBlocks = [&]() {
    while (i < b.size()) {
      size_t n = b[i++];
      if (n == 0) return true;
      i += n;
    }
    return false;
  };
  bool image = false;
  while (i < b.size()) {
    unsigned char tag = b[i++];
    if (tag == 0x3B) return image;
    if (tag == 0x21) {
      if (i >= b.size()) return false;
      ++i;  // label
      if (!skipSubBlocks()) return false;
    } else if (tag == 0x2C) {
      if (i + 9 > b.size()) return false;
      unsigned char flags = b[i + 8];
      i += 9;
      if (flags & 0x80) i += 3u * (1u << ((flags & 7) + 1));
      if (i >= b.size()) return false;
      ++i;  // LZW minimum code size
      if (!skipSubBlocks()) return false;
      image = true;
    } else {
      return false;
    }
  }
  return false;
}

// An uncompressed BMP must hold all of its rows.
bool bmpComplete(const Bytes& b) {
  if (b.size() < 30) return false;
  uint32_t offBits = le32(b, 10);
  uint32_t headerSize = le32(b, 14);
  int64_t width, height;
  uint32_t bpp, compression = 0;
  if (headerSize == 12) {
    width = le16(b, 18), height = static_cast<int16_t>(le16(b, 20)), bpp = le16(b, 24);
  } else {
    if (b.size() < 34) return false;
    width = static_cast<int32_t>(le32(b, 18)), height = static_cast<int32_t>(le32(b, 22));
    bpp = le16(b, 28), compression = le32(b, 30);
  }
  if (width <= 0 || height == 0) return false;
  if (compression != 0 && compression != 3 && compression != 6) return true;  // RLE: the decoder checks
  int64_t rowBytes = ((static_cast<int64_t>(bpp) * width + 31) / 32) * 4;
  int64_t need = static_cast<int64_t>(offBits) + rowBytes * (height < 0 ? -height : height);
  return static_cast<int64_t>(b.size()) >= need;
}

void decode(const Bytes& b, const std::string& path, Picture& pic) {
  int w = 0, h = 0, comp = 0;
  int len = static_cast<int>(b.size());
  if (!stbi_info_from_memory(b.data(), len, &w, &h, &comp)) invalid(path, stbi_failure_reason());
  if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide) invalid(path, "unreasonable size");
  unsigned char* pixels = stbi_load_from_memory(b.data(), len, &w, &h, &comp, 0);
  if (!pixels) invalid(path, stbi_failure_reason());
  stbi_image_free(pixels);
  pic.width = w;
  pic.height = h;
}

bool wmf(const Bytes& b, Picture& pic) {
  size_t at = 0;
  bool placeable = b.size() >= 22 && le32(b, 0) == 0x9AC6CDD7u;
  if (placeable) {
    pic.width = static_cast<int16_t>(le16(b, 10)) - static_cast<int16_t>(le16(b, 6));
    pic.height = static_cast<int16_t>(le16(b, 12)) - static_cast<int16_t>(le16(b, 8));
    if (pic.width < 0) pic.width = -pic.width;
    if (pic.height < 0) pic.height = -pic.height;
    at = 22;
  }
  // The standard metafile header: type 1 (memory) or 2 (disk), header size 9 words.
  if (b.size() < at + 18) return false;
  uint16_t type = le16(b, at), words = le16(b, at + 2);
  return (type == 1 || type == 2) && words == 9;
}

}  // namespace

PicturePtr FilePictureLoader::load(const std::string& fullPath) {
  struct stat st {};
  if (::stat(fullPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) raise(Err::FileNotFound, "PictureLoader");
  Stamp stamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
              nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
  // The file's times tick coarsely: a file written just now may be written again within the
  // same tick and at the same size, unseen by its stamp. Until it has aged, its content is
  // compared as well (a read, still no decoding).
  auto settled = [&] {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return std::max(stamp.modified, stamp.changed) < nanoseconds(now) - m_settle.count();
  };
  PicturePtr kept;
  bool compare = false;
  {
    std::lock_guard guard(m_lock);
    if (auto it = m_kept.find(fullPath); it != m_kept.end()) {
      if (it->second.stamp != stamp) {
        m_kept.erase(it);  // changed: a failing decode below must not leave the old one kept
      } else if (it->second.settled) {
        return it->second.picture;
      } else {
        kept = it->second.picture;
        compare = true;
      }
    }
  }
  Bytes bytes = readFile(fullPath);
  size_t hash = std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  const bool aged = settled();
  if (compare) {
    std::lock_guard guard(m_lock);
    auto it = m_kept.find(fullPath);
    if (it != m_kept.end() && it->second.picture == kept && it->second.hash == hash) {
      it->second.settled = aged;
      return kept;
    }
  }
  PicturePtr pic = decodeBytes(bytes, fullPath);
  std::lock_guard guard(m_lock);
  if (m_kept.size() >= kMaxKept && !m_kept.count(fullPath)) m_kept.clear();
  m_kept[fullPath] = {stamp, hash, aged, pic};
  return pic;
}

size_t FilePictureLoader::cached() const {
  std::lock_guard guard(m_lock);
  return m_kept.size();
}

std::vector<unsigned char> FilePictureLoader::readFile(const std::string& fullPath) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_regular_file(fullPath, ec)) raise(Err::FileNotFound, "PictureLoader");
  auto size = fs::file_size(fullPath, ec);
  if (ec) raise(Err::FileNotFound, "PictureLoader");
  if (size == 0) invalid(fullPath, "empty file");
  if (size > kMaxFileSize) invalid(fullPath, "file too large");

  Bytes bytes(static_cast<size_t>(size));
  std::ifstream in(fullPath, std::ios::binary);
  if (!in || !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
    raise(Err::FileNotFound, "PictureLoader");
  return bytes;
}

PicturePtr FilePictureLoader::decodeBytes(const std::vector<unsigned char>& bytes, const std::string& fullPath) {
  namespace fs = std::filesystem;
  auto pic = std::make_shared<Picture>();
  pic->name = fs::path(fullPath).filename().string();
  pic->path = fullPath;
  // The format is what the content says, whatever the file is called.
  if (bytes.size() >= 6 && (std::equal(bytes.begin(), bytes.begin() + 6, "GIF87a") ||
                            std::equal(bytes.begin(), bytes.begin() + 6, "GIF89a"))) {
    if (!gifComplete(bytes)) invalid(fullPath, "truncated GIF");
    decode(bytes, fullPath, *pic);
    pic->format = "gif";
  } else if (bytes.size() >= 2 && bytes[0] == 'B' && bytes[1] == 'M') {
    if (!bmpComplete(bytes)) invalid(fullPath, "truncated BMP");
    decode(bytes, fullPath, *pic);
    pic->format = "bmp";
  } else if (wmf(bytes, *pic)) {
    pic->format = "wmf";
  } else {
    invalid(fullPath, "not a GIF, BMP or WMF file");
  }
  return pic;
}

}  // namespace tavrel
