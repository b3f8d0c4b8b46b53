/*
 * Answers picture requests and builds the small text and JSON responses. A request's name is
 * checked for its form, resolved to a path and tested against the confining folder before anything
 * is read. Ordinary pictures are then only named in the response, to be streamed later, while WMF
 * files are converted by a child process and sent from memory. The cache of converted pictures has
 * no lock, so the calls must stay on one thread.
 */
#include "host/server/Pictures.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "host/auth/Users.h"
#include "host/server/WebFiles.h"
#include "platform/system/Services.h"

extern char** environ;

namespace tavrel::host {

HttpResponse jsonResponse(int status, const nlohmann::json& body) {
  HttpResponse r;
  r.status = status;
  r.contentType = "application/json";
  // Invalid UTF-8 in a string is replaced instead of making dump throw.
  r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

HttpResponse textResponse(int status, const std::string& text) {
  HttpResponse r;
  r.status = status;
  r.body = text + "\n";
  return r;
}

// Waits for the converter to finish, so the calling thread stands still on a cache miss. Empty
// when the conversion fails.
std::optional<std::string> Pictures::wmfAsSvg(const std::string& path) {
  std::error_code ec;
  // Read before the conversion: if the file changes meanwhile, the stored time no longer matches
  // and the next request converts again.
  auto stamp = std::filesystem::last_write_time(path, ec);
  auto cached = m_svgCache.find(path);
  if (cached != m_svgCache.end() && cached->second.first == stamp) return cached->second.second;
  std::string out = (std::filesystem::temp_directory_path(ec) / ("tavrel-wmf-" + randomHex(8) + ".svg")).string();
  const char* argv[] = {"wmf2svg", "-o", out.c_str(), path.c_str(), nullptr};
  pid_t pid = 0;
  std::optional<std::string> svg;
  if (posix_spawnp(&pid, "wmf2svg", nullptr, nullptr, const_cast<char* const*>(argv), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream in(out, std::ios::binary);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && in) {
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Browsers draw a standalone SVG only when its root names the SVG namespace, so it is put in
      // right behind "<svg" when missing.
      auto at = text.find("<svg");
      if (at != std::string::npos && text.find("xmlns=\"http://www.w3.org/2000/svg\"") == std::string::npos)
        text.insert(at + 4, " xmlns=\"http://www.w3.org/2000/svg\"");
      svg = std::move(text);
    }
  }
  std::filesystem::remove(out, ec);
  // Only successes are kept; a failed conversion is tried again at the next request.
  if (svg) m_svgCache[path] = {stamp, *svg};
  return svg;
}

void Pictures::serve(const std::string& name, const HttpReply& reply) {
  if (!pictureName(name)) return reply(textResponse(404, "Not found"));
  std::string path;
  try {
    path = pathService().resolve(name);
  } catch (...) {
    return reply(textResponse(404, "Not found"));
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return reply(textResponse(404, "Not found"));
  // A link that leaves the tree is refused here too (wmf2svg would follow it).
  int fd = openBeneath(m_root, path);
  if (fd < 0) return reply(textResponse(404, "Not found"));
  ::close(fd);
  HttpResponse r;
  if (contentType(path) == "image/wmf") {
    auto svg = wmfAsSvg(path);
    if (!svg) return reply(textResponse(404, "Not found"));
    r.contentType = "image/svg+xml";
    r.body = std::move(*svg);
    // An SVG can carry scripts and references; this policy lets a browser apply its inline styles
    // and load nothing else.
    r.headers.push_back({"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"});
    return reply(std::move(r));
  }
  r.contentType = contentType(path);
  r.file = path;
  // The descriptor above served only as a test. The file is opened anew for sending, and the root
  // makes openFile confine it again.
  r.fileRoot = m_root;
  reply(std::move(r));
}

}  // namespace tavrel::host
