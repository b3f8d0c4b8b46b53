// The text side of the ini reader: decoding a file's bytes, cutting them into lines and
// matching sections and entries without regard to letter case. No files, no services:
// the fuzz target drives exactly this code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrel::initext {

// A file that is valid UTF-8 (with or without a byte-order mark) is taken as UTF-8, any
// other as Windows-1252; the result is UTF-8 without a byte-order mark (a leading mark is
// dropped in either case).
std::string decode(std::string_view bytes);

// True when every byte sequence of `text` is well-formed UTF-8 (no overlongs, no surrogates).
bool isUtf8(std::string_view text);

// Lines end at CR LF, a lone CR or a lone LF; a last line without an end counts too, an
// empty text has no lines. Lines are kept unchanged otherwise.
std::vector<std::string> splitLines(std::string_view text);

// Upper case letter by letter, for ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic;
// every mapping keeps the byte length of its letter, so byte offsets stay valid. Bytes that
// are not well-formed UTF-8 pass through unchanged.
std::string upperCase(std::string_view text);

// A header line for `section`: exactly "[" + section + "]", letter case aside.
bool isHeader(std::string_view line, std::string_view upperSection);

// The value of `entry` when the line holds it (entry + "=" at the very start, letter case
// aside), else false.
bool entryValue(std::string_view line, std::string_view upperEntry, std::string& value);

// The value of entry in section over lines[first..last] (inclusive, 1-based as the table is),
// with the reader's rules: first header wins, a body ends at any line starting with "[",
// first entry wins. `line(i)` gives line i.
template <class LineAt>
bool findEntry(LineAt&& line, int last, std::string_view section, std::string_view entry, std::string& value) {
  const std::string s = upperCase(section);
  const std::string e = upperCase(entry);
  int i = 1;
  while (i <= last && !isHeader(line(i), s)) ++i;
  if (i > last) return false;
  for (++i; i <= last; ++i) {
    const std::string& l = line(i);
    if (!l.empty() && l[0] == '[') return false;
    if (entryValue(l, e, value)) return true;
  }
  return false;
}

}  // namespace tavrel::initext
