// Request checks of the browser server that need no panel: URL decoding, the static files
// of the client folder, picture names, cookies and origins.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::host {

// Percent-decodes a URL path; nothing for a bad escape or an encoded NUL.
std::optional<std::string> urlDecode(std::string_view text);

// The file below `root` that a request path ("/", "/app.js", "/css/panel.css") names, after
// decoding; nothing for any path with "..", ".", backslashes, control characters, empty or
// hidden components, or characters outside letters, digits, "-", "_", "." and "/".
std::optional<std::string> staticFile(const std::string& root, std::string_view requestPath);

// Opens `path` (below `root`) for reading, every symbolic link on the way resolved inside
// `root`: -1 for a path outside it, a link that leaves it, or anything but a regular file.
// The check and the open are one step, so a link swapped in between cannot slip through.
int openBeneath(const std::string& root, const std::string& path);

// The content type of a file by its extension.
std::string contentType(std::string_view path);

// A picture name the client may ask for: an installation-relative name with a picture
// extension (gif, bmp, wmf, png, jpg) and no "..", "." or empty components.
bool pictureName(std::string_view name);

// The value of a cookie in a Cookie header; empty when absent.
std::string cookieValue(std::string_view header, std::string_view name);

// The origins a browser page of this server sends: "http://" (with TLS "https://") + bind
// address + ":" + port, and for a loopback address also "localhost" and "127.0.0.1".
std::vector<std::string> allowedOrigins(const std::string& bind, int port, bool tls = false);
// True when the origin is one of the allowed ones, compared exactly; for a wildcard bind
// (0.0.0.0, ::) also the scheme + Host when the Host header is an IP address and port.
bool originAllowed(std::string_view origin, std::string_view host, const std::string& bind, int port,
                   bool tls = false);

}  // namespace tavrel::host
