/*
 * Turns what a browser sends, such as paths, picture names, cookies and origins, into checked
 * values, and opens files confined to a folder. The checks come in two stages: staticFile and
 * pictureName judge only the text of a name, while openBeneath decides on the real file, links
 * included. The functions keep no state between calls, and a refusal is a result (empty, -1 or
 * false), not an exception of their own.
 */
#include "host/server/WebFiles.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>

namespace tavrel::host {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keeps empty parts, on which the path checks rely: "a//b" gives "a", "" and "b", and an empty
// text gives one empty part. The parts point into s and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// Only s is lowered, so the suffix must be given in lower case.
bool endsWithNoCase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), s.end() - static_cast<long>(suffix.size()),
                    [](char lower, char c) { return std::tolower(static_cast<unsigned char>(c)) == lower; });
}

// Judges the form alone: brackets as around IPv6, or nothing but digits and dots. A host name with
// a letter in it fails.
bool isIpLiteral(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') return host.back() == ']';
  return std::all_of(host.begin(), host.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; });
}

}  // namespace

// Decodes once: "%252e" becomes "%2e", not ".". A '+' stays a '+'.
std::optional<std::string> urlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must be there: "%4" is refused, while "%41" just fits and becomes "A".
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      char d = static_cast<char>(hi * 16 + lo);
      // A zero byte would end the path early in the system calls that take C strings.
      if (d == '\0') return std::nullopt;
      out += d;
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Maps a request target to a path under root, or to nothing. Whether the file exists and where its
// links lead is not checked here.
std::optional<std::string> staticFile(const std::string& root, std::string_view requestPath) {
  // Cut before decoding, so an encoded "%3F" counts as part of the path, where the character check
  // then refuses it.
  size_t q = requestPath.find_first_of("?#");
  auto decoded = urlDecode(requestPath.substr(0, q));
  if (!decoded || decoded->empty() || decoded->front() != '/') return std::nullopt;
  std::string path = decoded->substr(1);
  // Only the bare "/" gets the index page; "/sub/" ends in an empty part and is refused below.
  if (path.empty()) path = "index.html";
  for (char c : path)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '/')) return std::nullopt;
  for (auto part : split(path, '/'))
    if (part.empty() || part.front() == '.') return std::nullopt;  // also "..", "." and hidden files
  return root + "/" + path;
}

// Returns a descriptor the caller must close, or -1. The lexical test comes first, then the kernel
// confines the walk through the links.
int openBeneath(const std::string& root, const std::string& path) {
  namespace fs = std::filesystem;
  fs::path base = fs::path(root).lexically_normal(), full = fs::path(path).lexically_normal();
  fs::path relative = full.lexically_relative(base);
  // Compared by path components, not by leading characters: from "/a/b", the path "/a/bc/x" is
  // "../bc/x" and is refused.
  if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") return -1;
  int dir = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  // The kernel applies this while it walks the path, so no link can be swapped between a check and
  // the open. An absolute link is refused even if its target lies inside.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how));
  if (fd < 0 && errno == ENOSYS) {
    // A kernel before 5.6: resolve the links first, then open what they name without following.
    std::error_code ec;
    // Both sides are resolved, since the root may itself be reached through a link and would then
    // not match the file's real path.
    fs::path real = fs::canonical(full, ec), realBase = fs::canonical(base, ec);
    fs::path inside = real.lexically_relative(realBase);
    if (!ec && !inside.empty() && *inside.begin() != "..")
      fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  }
  ::close(dir);
  struct stat st {};
  // The root itself gives "." and opens as a directory, so it passes the tests above and is turned
  // away here.
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// The extensions in the table must be lower case with their dot, as endsWithNoCase expects.
// Pictures::serve compares the result with "image/wmf" to choose the conversion, so that entry
// must keep its text.
std::string contentType(std::string_view path) {
  struct Entry {
    const char* ext;
    const char* type;
  };
  static const Entry table[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".gif", "image/gif"}, {".bmp", "image/bmp"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".ico", "image/x-icon"}, {".wmf", "image/wmf"}, {".woff2", "font/woff2"},
  };
  for (const auto& e : table)
    if (endsWithNoCase(path, e.ext)) return e.type;
  return "application/octet-stream";
}

// Accepts relative names with either slash, as in "Images\\pump.bmp". A leading slash makes an
// empty part and is refused like "..", and the ban on ':' keeps out drive letters such as "C:".
bool pictureName(std::string_view name) {
  if (name.empty() || name.size() > 260) return false;
  if (!(endsWithNoCase(name, ".gif") || endsWithNoCase(name, ".bmp") || endsWithNoCase(name, ".wmf") ||
        endsWithNoCase(name, ".png") || endsWithNoCase(name, ".jpg")))
    return false;
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == ':') return false;
  std::string normal(name);
  std::replace(normal.begin(), normal.end(), '\\', '/');
  for (auto part : split(normal, '/'))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

// The first match wins. The '=' must follow the name directly, so "sid" does not match "sid2=x",
// and later ones belong to the value: "sid=a=b" gives "a=b". A missing cookie and an empty one
// look the same.
std::string cookieValue(std::string_view header, std::string_view name) {
  for (auto part : split(header, ';')) {
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
      return std::string(part.substr(name.size() + 1));
  }
  return {};
}

std::vector<std::string> allowedOrigins(const std::string& bind, int port, bool tls) {
  std::string p = ":" + std::to_string(port);
  std::string scheme = tls ? "https://" : "http://";
  std::vector<std::string> out;
  bool v6 = bind.find(':') != std::string::npos;
  out.push_back(scheme + (v6 ? "[" + bind + "]" : bind) + p);
  // A loopback host can be opened under any of these names, and the browser sends the one the user
  // typed. The bound address may appear twice, which does not matter for a comparison.
  if (bind.rfind("127.", 0) == 0 || bind == "::1") {
    out.push_back(scheme + "localhost" + p);
    out.push_back(scheme + "127.0.0.1" + p);
    out.push_back(scheme + "[::1]" + p);
  }
  return out;
}

// Decides whether a page from origin may talk to this host. A request without an origin is
// refused.
bool originAllowed(std::string_view origin, std::string_view host, const std::string& bind, int port, bool tls) {
  if (origin.empty()) return false;
  for (const auto& o : allowedOrigins(bind, port, tls))
    if (origin == o) return true;
  if (bind == "0.0.0.0" || bind == "::") {
    // Only an address literal: a name could be rebound to this host by a foreign page.
    std::string_view h = host;
    std::string suffix = ":" + std::to_string(port);
    if (h.size() > suffix.size() && h.substr(h.size() - suffix.size()) == suffix &&
        isIpLiteral(h.substr(0, h.size() - suffix.size())))
      return origin == (tls ? "https://" : "http://") + std::string(host);
  }
  return false;
}

}  // namespace tavrel::host
