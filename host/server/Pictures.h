// The installation's pictures for browsers: GIF, BMP, PNG and JPEG as they are, WMF
// converted to SVG by libwmf's wmf2svg (run without a shell) and kept until the file changes.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "host/server/NetServer.h"

namespace tavrel::host {

class Pictures {
 public:
  // On the UI thread (the path service is the panel's): answers GET /pic/<name>.
  void serve(const std::string& name, const HttpReply& reply);
  // Pictures are served only from below this folder (the installation tree), links included.
  void confineTo(std::string root) { m_root = std::move(root); }

 private:
  std::string m_root;
  std::optional<std::string> wmfAsSvg(const std::string& path);
  std::map<std::string, std::pair<std::filesystem::file_time_type, std::string>> m_svgCache;
};

// Plain-text and JSON responses.
HttpResponse textResponse(int status, const std::string& text);
HttpResponse jsonResponse(int status, const nlohmann::json& body);

}  // namespace tavrel::host
