// A test fixture that owns the recording fakes and a panel: every process-wide service is
// reset and replaced by a fake before each test, and reset again after it.
//
//   class MyTest : public tavrel::fakes::PanelFixture {};
//   TEST_F(MyTest, Something) {
//     standardMachine();          // machine 1 "E1", level 3, 1280 wide, all 24 zones seeded
//     auto& p = create();         // constructed and initialised
//     p.WerteLesen();
//     EXPECT_TRUE(reporter->reports.empty());
//   }
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/MGlobal.h"
#include "fakes/FakeServices.h"
#include "fakes/FakeVariables.h"
#include "fakes/Journal.h"
#include "fakes/ProcessReset.h"
#include "panel/Tavrel.h"
#include "storage/MService.h"

namespace tavrel::fakes {

// The runtime variables the panel reads at construction and first display.
namespace var {
inline const std::string OcxName = "Ch-1.intern<.ocxname>";
inline const std::string Maschine = "Ch-1.intern<.aktuelle_maschine>";
inline const std::string Passwort = "Ch-1.intern<.passwort>";
inline const std::string Aufloesung = "parameter<.aufloesung>";
inline const std::string Arabisch = "Ch-1.param_client<.arabisch>";
inline const std::string Hintergrund = "Ch-1.param_client<.hintergrundgrafik>";
inline const std::string Anzahl = "parameter<.maschinenanzahl>";
inline std::string Bez(int machine) { return "parameter<.maschinenbez_" + std::to_string(machine) + ">"; }
}  // namespace var

class PanelFixture : public ::testing::Test {
 protected:
  PanelFixture() {
    char pattern[] = "/tmp/tavrel-test-XXXXXX";
    if (char* dir = ::mkdtemp(pattern)) root = dir;
    vars = std::make_shared<FakeVariables>(&journal);
    reporter = std::make_shared<FakeReporter>(&journal);
    box = std::make_shared<FakeMessageBox>(&journal);
    pictures = std::make_shared<FakePictures>(&journal);
    paths = std::make_shared<FakePathService>(root, &journal);
    resetProcess();
    setVariables(vars);
    setPathService(paths);
    setPictureLoader(pictures);
    setMessageBox(box);
    auto r = reporter;
    setErrorReporterFactory([this, r] {
      ++reportersCreated;
      return std::static_pointer_cast<ErrorReporter>(r);
    });
  }

  ~PanelFixture() override {
    panel.reset();
    resetProcess();
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }

  // --- the panel ---------------------------------------------------------------------------
  // A new panel with its design-time state (constructor only).
  Tavrel& make() {
    panel = std::make_unique<Tavrel>();
    return *panel;
  }
  // A new panel, constructed by the host (UserControl_Initialize).
  Tavrel& create() {
    make();
    panel->UserControl_Initialize();
    return *panel;
  }
  // A new panel, constructed and shown (UserControl_Show).
  Tavrel& show() {
    create();
    panel->UserControl_Show();
    return *panel;
  }

  // --- the runtime ---------------------------------------------------------------------------
  // Seeds the variables construction and first display read.
  void machine(int16_t number, const std::string& bez, int16_t level, int16_t resolution = 1280,
               int16_t machineCount = 1) {
    vars->set(var::Maschine, Variant(number));
    vars->set(var::Bez(number), Variant(bez));
    vars->set(var::Passwort, Variant(level));
    vars->set(var::Aufloesung, Variant(resolution));
    vars->set(var::Arabisch, Variant(false));
    vars->set(var::Hintergrund, Variant(false));
    vars->set(var::Anzahl, Variant(machineCount));
    bez_ = bez;
  }

  std::string zoneVar(int absZone, const char* kind = "_heiz_s_") const {
    return "Ch1." + bez_ + "_T_heizung<.m" + bez_ + kind + std::to_string(absZone) + ">";
  }
  std::string setVar(int absZone) const { return zoneVar(absZone, "_heiz_s_"); }
  std::string liveVar(int absZone) const { return zoneVar(absZone, "_heiz_l_"); }
  std::string marker() const { return "Ch1." + bez_ + "_T_heizung<.m" + bez_ + "_heizaend>"; }

  static Variant array(std::initializer_list<Variant> items) { return Variant(std::vector<Variant>(items)); }
  static Variant ints(std::initializer_list<int> items) {
    std::vector<Variant> v;
    for (int i : items) v.emplace_back(static_cast<int16_t>(i));
    return Variant(v);
  }

  // Machine 1 "E1" at level 3 and 1280 pixels, with set-point arrays
  // {200 + a, 10, 20, 1, 2, 3} and live arrays {0, 1, 0, 0, 150, 50} for all 24 zones a.
  void standardMachine(int16_t level = 3) {
    machine(1, "E1", level);
    for (int a = 1; a <= 24; ++a) {
      vars->set(setVar(a), ints({200 + a, 10, 20, 1, 2, 3}));
      vars->set(liveVar(a), ints({0, 1, 0, 0, 150, 50}));
    }
    vars->set(marker(), Variant(static_cast<int16_t>(0)));
  }

  // --- files below the fake installation root ----------------------------------------------
  void writeFile(const std::string& relative, const std::string& content) {
    std::string rel = relative;
    for (char& c : rel)
      if (c == '\\') c = '/';
    std::filesystem::path p = std::filesystem::path(root) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  std::vector<std::string> reportedProcedures() const { return reporter->procedures(); }

  std::string root;
  Journal journal;
  std::shared_ptr<FakeVariables> vars;
  std::shared_ptr<FakeReporter> reporter;
  std::shared_ptr<FakeMessageBox> box;
  std::shared_ptr<FakePictures> pictures;
  std::shared_ptr<FakePathService> paths;
  int reportersCreated = 0;
  std::unique_ptr<Tavrel> panel;

 private:
  std::string bez_ = "E1";
};

}  // namespace tavrel::fakes
