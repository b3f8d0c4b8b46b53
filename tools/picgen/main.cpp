// tavrel-picgen: draws every picture of the installation tree, for each screen resolution.
//
//   tavrel-picgen --out <tree> [--machine <BEZ>[:extruder|:hotrunner]]... [--resolution <px>]...
//
// Writes below <tree>:
//   Tavrel/Tavrel_{knob,scale,red,blue,Service,Look}_<res>.gif   zone pictures
//   Standard/{empty,F_PageUp,F_PageDown,F_Exit,F_engine}_<res>.gif footer keys the panel owns
//   Standard/F_user<0..5>_<res>.gif                               key 3, per access level
//   Standard/F_{Heizung,Alarm,Trend,Print,Accept}_<res>.gif       the keys the ini configures
//   Standard/Machinesymbol_<BEZ>_<res>.gif                        key 9, per machine
//   Standard/service_<res>.bmp                                    background picture
//   Standard/OK.wmf, Standard/ESC.wmf                             accept and discard
// Sizes follow the panel's layout: design twips x scale factor / 15 pixels.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/picgen/Pictures.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: tavrel-picgen --out <tree> [--machine <BEZ>[:extruder|:hotrunner]]... "
               "[--resolution 800|1024|1280]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  std::vector<picgen::MachineSymbol> machines;
  std::vector<int> resolutions;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--out") {
      out = v;
    } else if (a == "--machine") {
      picgen::MachineSymbol m;
      auto colon = v.find(':');
      m.designation = v.substr(0, colon);
      m.kind = colon == std::string::npos ? "" : v.substr(colon + 1);
      if (!picgen::validDesignation(m.designation)) {
        std::fprintf(stderr, "tavrel-picgen: designation '%s' must be 1 to 16 letters or digits\n",
                     m.designation.c_str());
        return 2;
      }
      machines.push_back(m);
    } else if (a == "--resolution") {
      int r = std::atoi(v.c_str());
      if (r != 800 && r != 1024 && r != 1280) return usage();
      resolutions.push_back(r);
    } else {
      return usage();
    }
  }
  if (out.empty()) return usage();
  if (resolutions.empty()) resolutions = {800, 1024, 1280};
  try {
    int written = picgen::writeAll(out, machines, resolutions);
    std::printf("tavrel-picgen: %d pictures in %s\n", written, out.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavrel-picgen: %s\n", e.what());
    return 1;
  }
  return 0;
}
