// The component's own name, its pictures and its files.
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "common/Guard.h"
#include "common/MGlobal.h"

namespace tavrel::MGlobal {

std::string HoleOCXNamen() {
  Guard g{"HoleOCXNamen"};
  std::string name;
  g([&] {
    std::string file = moduleFileName(reinterpret_cast<const void*>(&HoleOCXNamen));
    auto slash = file.find_last_of("/\\");
    if (slash != std::string::npos) file.erase(0, slash + 1);
    auto dot = file.find_last_of('.');
    if (dot != std::string::npos && dot > 0) file.erase(dot);
    name = file;
  });
  return name;
}

namespace {

// The picture a loader hands out is shared (by every panel showing the file), so the copy
// that carries the name a panel asked for is kept per name and made again only when the
// loader hands out another picture (the file changed, another installation or loader).
PicturePtr named(const std::string& name, const PicturePtr& loaded) {
  struct Named {
    PicturePtr loaded, named;
  };
  static std::mutex lock;
  static std::unordered_map<std::string, Named> kept;
  constexpr size_t kMaxKept = 4096;
  std::lock_guard guard(lock);
  auto it = kept.find(name);
  if (it != kept.end() && it->second.loaded == loaded) return it->second.named;
  auto copy = std::make_shared<Picture>(*loaded);
  copy->name = name;
  if (it == kept.end() && kept.size() >= kMaxKept) kept.clear();
  kept[name] = {loaded, copy};
  return copy;
}

}  // namespace

PicturePtr BildLaden(const std::string& name) {
  PicturePtr picture;
  bool failed = false;
  try {
    picture = pictureLoader().load(pathService().resolve(name));
    if (!picture) failed = true;
    else picture = named(name, picture);
  } catch (...) {
    failed = true;
  }
  if (failed) {
    picture.reset();
    std::string full = name;
    try {
      full = pathService().resolve(name);
    } catch (...) {
      // A name the path service refuses is shown as given.
    }
    try {
      messageBox().show("Picture '" + full + "' can not be loaded !");
    } catch (...) {
    }
  }
  return picture;
}

std::string HoleDateiNamen(const std::string& name) {
  Guard g{"HoleDateiNamen"};
  std::string path;
  std::string result;
  g([&] { path = pathService().resolve(name); });
  bool found = false;
  g([&] {
    struct stat st {};
    auto slash = path.find_last_of('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // A normal file: not a folder, not hidden (a leading dot on Linux), not a device or socket.
    found = !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !base.empty() && base[0] != '.';
  });
  if (found) return path;
  g([&] { messageBox().show("File '" + path + "' can not be loaded !"); });
  return result;
}

void resetForTests() {
  Aufloesung = 0;
  AufloesungText.clear();
  FaktorX = FaktorY = TwipsProPixelX = TwipsProPixelY = 0;
  Arabisch = false;
  ErrCount = 0;
  ErrReporter.reset();
}

}  // namespace tavrel::MGlobal
