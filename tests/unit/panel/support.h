// Helpers shared by the panel's unit tests: the preset database and ini file of a machine.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/PanelFixture.h"
#include "fakes/PresetFile.h"

namespace tavrel::testing_support {

class PanelTest : public fakes::PanelFixture {
 protected:
  // The preset database the page switch reads; no rows: every page keeps its limits.
  void presets(const std::vector<fakes::PresetRow>& rows = {}) {
    std::filesystem::create_directories(root + "/Tavrel");
    fakes::writePresetDatabase(root + "/Tavrel/Tavrel.mdb", rows);
  }
  // The ini file; lines are joined with CR LF, the line end the reader knows.
  void ini(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\r\n";
    writeFile("Tavrel\\Tavrel.ini", text);
  }
  // Everything first display needs: machine 1 "E1", presets, an ini with keys 1, 7 and 10.
  void standardInstallation(int16_t level = 3) {
    standardMachine(level);
    presets();
    ini({"[Machine1]", "F1=TRUE", "F3=FALSE", "F7=true", "F10=TRUE", "[Footer]", "F1=Standard\\F_Info_1280.gif",
         "F3=Standard\\F_Level", "F7=Standard\\F_Seven_1280.gif", "F10=Standard\\F_Ok_1280.gif"});
  }
  int reportsFrom(const std::string& procedure) const {
    int n = 0;
    for (const auto& r : reporter->reports) n += r.procedure == procedure;
    return n;
  }
};

}  // namespace tavrel::testing_support
