// Fuzz target for the ini reader's text side: decoding, line cutting and lookups.
// An input is: section name, "\ ", entry name, "\ ", then the file's bytes (the separators
// are how FuzzedDataProvider ends a random-length string), so seeds stay plain text files.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "storage/IniText.h"

using namespace tavrel::initext;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string section = in.ConsumeRandomLengthString(64);
  const std::string entry = in.ConsumeRandomLengthString(64);
  const std::string bytes = in.ConsumeRemainingBytesAsString();

  const std::string text = decode(bytes);
  if (!isUtf8(text)) std::abort();  // whatever comes in, the table holds UTF-8
  if (upperCase(text).size() != text.size()) std::abort();
  const auto lines = splitLines(text);
  const int last = static_cast<int>(std::min<size_t>(lines.size(), 5000));
  auto line = [&](int i) -> const std::string& { return lines.at(static_cast<size_t>(i - 1)); };

  std::string value;
  if (findEntry(line, last, section, entry, value) && value.size() > text.size()) std::abort();

  // Look up what the file itself names, to reach the body paths.
  for (int i = 1; i <= last && i <= 64; ++i) {
    const std::string& l = line(i);
    if (l.size() >= 2 && l.front() == '[' && l.back() == ']') {
      const std::string name = l.substr(1, l.size() - 2);
      if (i < last) {
        const std::string& next = line(i + 1);
        const std::string key = next.substr(0, next.find('='));
        findEntry(line, last, name, key, value);
      }
      findEntry(line, last, upperCase(name), entry, value);
    }
  }
  return 0;
}
