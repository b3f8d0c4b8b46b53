// A loaded picture: where it came from and what it is. The pixels stay in the file; the
// host serves the file itself, the panel only needs to know that it loaded. One picture is
// shared by every control and panel showing it, so it is never changed once made.
#pragma once

#include <memory>
#include <string>

namespace tavrel {

struct Picture {
  std::string name;    // the relative name the panel asked for ("Standard\F_Exit_1280.gif")
  std::string path;    // the full path it was loaded from
  std::string format;  // "gif", "bmp" or "wmf"
  int width = 0;       // pixels (WMF: its bounding box in logical units)
  int height = 0;
};

using PicturePtr = std::shared_ptr<Picture>;

}  // namespace tavrel
