#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/basic/RuntimeError.h"
#include "platform/system/Services.h"

namespace tavrel {

namespace {

namespace fs = std::filesystem;

constexpr int32_t kBadFileName = 52;  // "Bad file name or number"

[[noreturn]] void refuse(const std::string& name, const std::string& why) {
  raise(kBadFileName, "Bad file name '" + name + "': " + why, "PathService");
}

// Decodes one UTF-8 sequence at s[i]; a malformed byte stands for itself.
char32_t nextCodePoint(const std::string& s, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len <= 1 || i + len > s.size()) return ++i, c;
  char32_t cp = c & (0xFF >> (len + 1));
  for (int k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return ++i, c;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += len;
  return cp;
}

// Simple case folding for the scripts file names of this trade come in: Latin, Greek, Cyrillic.
char32_t fold(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
  if (c == 0x178) return 0xFF;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
    bool oddPairs = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    return oddPairs ? (c % 2 == 1 ? c + 1 : c) : (c % 2 == 0 ? c + 1 : c);
  }
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

bool sameIgnoringCase(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size())
    if (fold(nextCodePoint(a, i)) != fold(nextCodePoint(b, j))) return false;
  return i == a.size() && j == b.size();
}

// The entry of `dir` that matches `component`: the exact name when present, else the first
// (in name order) that differs only in letter case, else the component as given.
std::string matchEntry(const fs::path& dir, const std::string& component) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return component;
  std::string best;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name == component) return name;
    if (sameIgnoringCase(name, component) && (best.empty() || name < best)) best = name;
  }
  return best.empty() ? component : best;
}

}  // namespace

InstallTree::InstallTree(std::string root, bool permission) : m_permission(permission) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(root.empty() ? "." : root), ec);
  if (ec) p = fs::path(root);
  p = p.lexically_normal();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  m_root = s;
}

std::string InstallTree::resolve(const std::string& relative) {
  if (relative.empty()) refuse(relative, "the name is empty");
  if (relative.find('\0') != std::string::npos) refuse(relative, "the name contains a NUL character");
  if (relative[0] == '\\' || relative[0] == '/') refuse(relative, "absolute names are not allowed");
  if (relative.size() >= 2 && relative[1] == ':' &&
      ((relative[0] >= 'A' && relative[0] <= 'Z') || (relative[0] >= 'a' && relative[0] <= 'z')))
    refuse(relative, "drive letters are not allowed");

  std::vector<std::string> components;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find_first_of("\\/", start);
    if (end == std::string::npos) end = relative.size();
    std::string c = relative.substr(start, end - start);
    if (c == "." || c == "..") refuse(relative, "'.' and '..' are not allowed");
    if (!c.empty()) components.push_back(std::move(c));
    start = end + 1;
  }
  if (components.empty()) refuse(relative, "the name is empty");

  fs::path path(m_root);
  for (const std::string& c : components) path /= matchEntry(path, c);
  // Every component is a plain name inside its parent, so the result lies below the root.
  return path.string();
}

}  // namespace tavrel
