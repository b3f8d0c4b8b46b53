// Decoding, line cutting and case-blind matching for the ini reader.
#include "storage/IniText.h"

#include <cstdint>

namespace tavrel::initext {

namespace {

// Windows-1252 0x80..0x9F; the five unassigned bytes keep their C1 code points, as Windows does.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Writes at most three bytes, which is enough because decode passes nothing above 0x2122. For
// example, 0x20AC becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Upper case of a letter in the two-byte range U+0080..U+07FF; the answer stays in that range.
char32_t upperTwoByte(char32_t c) {
  // 0xF7 is the division sign, which has no case, although it sits among the lower-case letters.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F) {
    // Latin Extended-A pairs capital and small letters side by side, but which of the two is even
    // changes between runs. Code points outside both ranges stay as they are; 0x131 and 0x17F, for
    // instance, have one-byte ASCII capitals, which would shift byte offsets.
    bool evenUpper = (c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177);
    bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (evenUpper && (c & 1)) return c - 1;
    if (oddUpper && !(c & 1)) return c - 1;
    return c;
  }
  if (c == 0x3AC) return 0x386;
  if (c >= 0x3AD && c <= 0x3AF) return c - 0x25;
  // Final sigma gets the same capital as the ordinary sigma 0x3C3, so both spellings match.
  if (c == 0x3C2) return 0x3A3;
  if ((c >= 0x3B1 && c <= 0x3C1) || (c >= 0x3C3 && c <= 0x3CB)) return c - 0x20;
  if (c == 0x3CC) return 0x38C;
  if (c == 0x3CD || c == 0x3CE) return c - 0x3F;
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

bool isUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size(), i = 0;
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    char32_t min;
    char32_t c;
    // C0 and C1 could only begin overlong forms, and leads above F4 only values beyond 0x10FFFF,
    // so they are refused here.
    if (b >= 0xC2 && b <= 0xDF) len = 2, min = 0x80, c = b & 0x1F;
    else if (b >= 0xE0 && b <= 0xEF) len = 3, min = 0x800, c = b & 0x0F;
    else if (b >= 0xF0 && b <= 0xF4) len = 4, min = 0x10000, c = b & 0x07;
    else return false;
    // Must come before the loop below, which reads up to p[i + len - 1].
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if (!isContinuation(p[i + k])) return false;
      c = (c << 6) | (p[i + k] & 0x3F);
    }
    // Catches what the lead byte alone can't show: E0 80 AF, say, decodes to 0x2F, below the 0x800
    // minimum for three bytes.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string decode(std::string_view bytes) {
  // A byte-order mark never belongs to the first line, whatever follows it.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  // The choice covers the whole text: a single malformed byte sends everything through
  // Windows-1252, including sequences that were valid UTF-8.
  if (isUtf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) out += ch;
    else if (b < 0xA0) appendUtf8(out, kCp1252High[b - 0x80]);
    else appendUtf8(out, b);
  }
  return out;
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0, i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.emplace_back(text.substr(start, i - start));
      // CR LF is stepped over as one end, otherwise it would yield an extra empty line. "a\r\n\nb"
      // gives "a", "" and "b".
      i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::string upperCase(std::string_view text) {
  std::string out(text);
  // Longer sequences pass untouched, since their lead and continuation bytes fall outside both
  // tests.
  for (size_t i = 0; i < out.size(); ++i) {
    auto b = static_cast<unsigned char>(out[i]);
    if (b >= 'a' && b <= 'z') {
      out[i] = static_cast<char>(b - 32);
    } else if (b >= 0xC2 && b <= 0xDF && i + 1 < out.size() && isContinuation(static_cast<unsigned char>(out[i + 1]))) {
      char32_t c = (static_cast<char32_t>(b & 0x1F) << 6) | (static_cast<unsigned char>(out[i + 1]) & 0x3F);
      char32_t u = upperTwoByte(c);
      // The lead byte may change too: C3 BF (0xFF) becomes C5 B8 (0x178).
      out[i] = static_cast<char>(0xC0 | (u >> 6));
      out[i + 1] = static_cast<char>(0x80 | (u & 0x3F));
      ++i;
    }
  }
  return out;
}

bool isHeader(std::string_view line, std::string_view upperSection) {
  // The length test goes first and guarantees two characters, so front() and back() are never
  // called on an empty line.
  if (line.size() != upperSection.size() + 2 || line.front() != '[' || line.back() != ']') return false;
  return upperCase(line.substr(1, upperSection.size())) == upperSection;
}

// `upperEntry` must already be in upper case, as only the line's side is converted. `value` is
// assigned only on a match and keeps everything after the first "=" behind the name, blanks and
// further "=" included.
bool entryValue(std::string_view line, std::string_view upperEntry, std::string& value) {
  size_t k = upperEntry.size();
  if (line.size() < k + 1 || line[k] != '=') return false;
  if (upperCase(line.substr(0, k)) != upperEntry) return false;
  value.assign(line.substr(k + 1));
  return true;
}

}  // namespace tavrel::initext
