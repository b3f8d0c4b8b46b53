// The drawings of the installation's pictures.
#pragma once

#include <string>
#include <vector>

namespace picgen {

struct MachineSymbol {
  std::string designation;  // letters and digits
  std::string kind;         // "extruder", "hotrunner" or empty (a generic machine)
};

bool validDesignation(const std::string& bez);

// Scale factors of a resolution, as the panel derives them from its design width 1280.
struct Resolution {
  int pixels;       // 800, 1024, 1280
  double fx, fy;
};
Resolution resolution(int pixels);
// Pixels of a design length in twips at a factor: twips x factor / 15, rounded down.
int designPixels(double twips, double factor);

// Writes every picture below root (creating Tavrel/ and Standard/); returns the count.
int writeAll(const std::string& root, const std::vector<MachineSymbol>& machines,
             const std::vector<int>& resolutions);

}  // namespace picgen
