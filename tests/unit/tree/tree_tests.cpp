// The built installation tree: every file the panel names loads, for every resolution and
// machine, through the real path service and picture loader; the ini, texts, variables and
// preset database read back as the panel and the host expect them.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/MGlobal.h"
#include "fakes/FakeServices.h"
#include "host/sim/Simulator.h"
#include "host/sim/Variables.h"
#include "platform/basic/Convert.h"
#include "platform/system/Services.h"
#include "storage/MService.h"

using namespace tavrel;

namespace {

// The tests read the installation tree at TAVREL_TREE without changing it. For each test the
// fixture builds a fresh process image from variables.json and takes the machine designations out
// of it; these then form the picture names, text keys, variable names and preset lookups that the
// tests check. Service, MGlobal and MService state is shared by the whole process, so it is reset
// before and after each test, with a real path service and fake message box and reporter in
// between. A test therefore fails on an unexpected message or error report even when its own
// checks pass.
const std::string kTree = TAVREL_TREE;
const int kResolutions[] = {800, 1024, 1280};

// Puts the designation in twice, before the structure and inside the member name. For "E1",
// "_heiz_s_" and zone 3 the result is "Ch1.E1_T_heizung<.mE1_heiz_s_3>".
std::string zoneVar(const std::string& bez, const char* kind, int zone) {
  return "Ch1." + bez + "_T_heizung<.m" + bez + kind + std::to_string(zone) + ">";
}

// The installation's own variables, the source of the machines every other check uses.
struct Installation {
  ProcessImage image;
  std::vector<std::string> designations;
  Installation() {
    // The declaration has to come first, because configuredMachines finds the machines by reading
    // this same image.
    declareInstallationVariables(image, kTree + "/Tavrel/variables.json");
    for (const sim::Machine& m : sim::configuredMachines(image)) designations.push_back(m.designation);
  }
};

class TreeTest : public ::testing::Test {
 protected:
  // The resets come before the setters, so the services installed here are the ones in force when
  // the test body starts.
  void SetUp() override {
    resetServices();
    MGlobal::resetForTests();
    MService::resetForTests();
    setPathService(paths);
    setMessageBox(messages);
    // The factory keeps a pointer to this fixture and hands out the same reporter each time, so
    // TearDown sees the reports of every caller. It must not outlive the fixture, which is one
    // reason TearDown resets the services.
    setErrorReporterFactory([this] { return reporter; });
  }
  void TearDown() override {
    // The streamed part is evaluated only when the expectation fails, so front() is never called
    // on an empty list.
    EXPECT_TRUE(messages->texts.empty()) << messages->texts.front();
    EXPECT_TRUE(reporter->reports.empty()) << reporter->reports.front().procedure << ": "
                                           << reporter->reports.front().description;
    resetServices();
    MGlobal::resetForTests();
    MService::resetForTests();
  }
  PicturePtr load(const std::string& name) { return loader.load(paths->resolve(name)); }
  // The footer entry of key 3, the base of the access-level pictures.
  std::string userKeyBase() {
    // Opens and closes the ini itself, so call it before a test opens an ini of its own. The value
    // is only a prefix: the picture test adds the access level and the resolution, as in
    // "3_1024.gif".
    MService::OpenIni("Tavrel\\Tavrel.ini", true, false);
    std::string base = MService::InputIniString("Footer", "F3", false);
    MService::CloseIni();
    return base;
  }

  // These three are shared pointers because the fixture and the service registry both hold them;
  // the fixture keeps its own to resolve paths and to inspect what was recorded.
  std::shared_ptr<InstallTree> paths = std::make_shared<InstallTree>(kTree);
  std::shared_ptr<fakes::FakeMessageBox> messages = std::make_shared<fakes::FakeMessageBox>();
  std::shared_ptr<fakes::FakeReporter> reporter = std::make_shared<fakes::FakeReporter>();
  FilePictureLoader loader;
  // Built anew for each test, so values the simulator writes in one test do not reach another.
  Installation inst;
};

TEST_F(TreeTest, EveryPictureThePanelNamesLoads) {
  // Without a machine the loops over the designations would pass without checking anything.
  ASSERT_FALSE(inst.designations.empty());
  const std::string user = userKeyBase();
  ASSERT_FALSE(user.empty());
  for (int px : kResolutions) {
    const std::string res = std::to_string(px);
    // The empty picture is listed as "Standard" and as "standard", since both spellings are
    // requested and must resolve, also where file names are case-sensitive.
    std::vector<std::string> names = {
        "Standard\\empty_" + res + ".gif",       "standard\\empty_" + res + ".gif",
        "standard\\F_PageUp_" + res + ".gif",    "standard\\F_PageDown_" + res + ".gif",
        "Standard\\F_Exit_" + res + ".gif",      "Standard\\F_engine_" + res + ".gif",
        "Standard\\service_" + res + ".bmp",     "Tavrel\\Tavrel_knob_" + res + ".gif",
        "Tavrel\\Tavrel_scale_" + res + ".gif",  "Tavrel\\Tavrel_red_" + res + ".gif",
        "Tavrel\\Tavrel_blue_" + res + ".gif",   "Tavrel\\Tavrel_Service_" + res + ".gif",
        "Tavrel\\Tavrel_Look_" + res + ".gif",   "Standard\\OK.wmf",
        "Standard\\ESC.wmf",
    };
    for (const std::string& bez : inst.designations) names.push_back("Standard\\Machinesymbol_" + bez + "_" + res + ".gif");
    for (int level = 0; level <= 5; ++level) names.push_back(user + std::to_string(level) + "_" + res + ".gif");
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      PicturePtr pic;
      ASSERT_NO_THROW(pic = load(name));
      ASSERT_TRUE(pic);
      // The loader's format must equal the last three letters of the name, so the extension has to
      // agree with what was loaded.
      EXPECT_EQ(pic->format, name.substr(name.size() - 3));
      EXPECT_GT(pic->width, 0);
      EXPECT_GT(pic->height, 0);
    }
  }
}

TEST_F(TreeTest, ZonePicturesHaveTheSizeOfTheirControls) {
  struct Case {
    const char* part;
    double twipsW, twipsH;
  };
  // Control sizes in twips, at 15 twips to a pixel. The two scale factors differ at 800 and 1024,
  // so a square control can need a picture that is not square: the 585 twip knob at 800 is 24.375
  // by about 22.85, cut to 24 x 22 pixels.
  const Case cases[] = {{"_knob_", 585, 585}, {"_scale_", 6330, 1275}, {"_red_", 165, 180},
                        {"_blue_", 165, 180}, {"_Service_", 615, 615}, {"_Look_", 615, 615}};
  for (int px : kResolutions) {
    // The panel's scale factors for its design width 1280.
    const double fx = px / 1280.0, fy = (px == 800 ? 600 : px == 1024 ? 768 : 1024) / 1024.0;
    for (const Case& c : cases) {
      std::string name = std::string("Tavrel\\Tavrel") + c.part + std::to_string(px) + ".gif";
      SCOPED_TRACE(name);
      PicturePtr pic = load(name);
      // The small addend keeps a quotient that rounding left just under a whole number from losing
      // a pixel in floor.
      EXPECT_EQ(pic->width, static_cast<int>(std::floor(c.twipsW * fx / 15 + 1e-9)));
      EXPECT_EQ(pic->height, static_cast<int>(std::floor(c.twipsH * fy / 15 + 1e-9)));
    }
    PicturePtr background = load("Standard\\service_" + std::to_string(px) + ".bmp");
    EXPECT_EQ(background->width, px);
    EXPECT_EQ(background->height, px == 800 ? 600 : px == 1024 ? 768 : 1024);
  }
  PicturePtr ok = load("Standard\\OK.wmf");
  // The metafile's size is expected in its own units, not in screen pixels, and is the same for
  // all resolutions.
  EXPECT_EQ(ok->width, 1000);
  EXPECT_EQ(ok->height, 900);
}

TEST_F(TreeTest, IniConfiguresTheFooterOfEveryMachine) {
  // CR LF throughout, as the reader of the panel's world expects.
  std::ifstream in(kTree + "/Tavrel/Tavrel.ini", std::ios::binary);
  // Binary mode keeps the line ends as stored, and the extra parentheses stop the line from being
  // parsed as a function declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty());
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n') {
      ASSERT_TRUE(i > 0 && bytes[i - 1] == '\r') << "bare LF at byte " << i;
    }
    if (bytes[i] == '\r') {
      ASSERT_TRUE(i + 1 < bytes.size() && bytes[i + 1] == '\n') << "bare CR at byte " << i;
    }
  }

  ASSERT_TRUE(MService::OpenIni("Tavrel\\Tavrel.ini", true, false));
  for (size_t m = 1; m <= inst.designations.size(); ++m) {
    const std::string section = "Machine" + std::to_string(m);
    int configured = 0;
    for (int k = 1; k <= 10; ++k) {
      SCOPED_TRACE(section + " F" + std::to_string(k));
      // The raw entry is checked before the boolean read, so that a missing or differently written
      // entry is reported as such. Only keys switched on need a footer picture.
      std::string value = MService::FindeIniEintrag(section, "F" + std::to_string(k), false);
      EXPECT_TRUE(value == "TRUE" || value == "FALSE") << "'" << value << "'";
      if (!MService::InputIniBoolean(section, "F" + std::to_string(k), false)) continue;
      ++configured;
      std::string picture = MService::InputIniString("Footer", "F" + std::to_string(k), true);
      ASSERT_FALSE(picture.empty());
      // Keys 5, 6 and 9 get their pictures elsewhere; key 3's entry is a name prefix.
      if (k != 3 && k != 5 && k != 6 && k != 9) {
        EXPECT_NO_THROW(load(picture));
      }
    }
    EXPECT_GT(configured, 0);
    EXPECT_TRUE(MService::InputIniBoolean(section, "F10", false)) << "the accept key exists";
  }
  // Looks one section past the last machine: with two machines, F1 of "Machine3" must not read as
  // true.
  EXPECT_FALSE(MService::InputIniBoolean("Machine" + std::to_string(inst.designations.size() + 1), "F1", false));
  MService::CloseIni();
}

TEST_F(TreeTest, TextsCoverEveryReferenceOfThePanel) {
  TextStore texts;
  // Three is also the number of languages looked up below.
  ASSERT_EQ(texts.loadFolder(kTree + "/Texts"), 3);
  std::vector<std::string> keys = {"Tavrel.0", "Tavrel.1", "Tavrel.2", "Tavrel.3", "Tavrel.10",
                                   "Tavrel.11", "Tavrel.12", "Standard.15000", "Standard.15001",
                                   "Standard.15002", "Standard.15003", "Standard.10000"};
  // Fault texts start at 20, so fault 1 uses "Tavrel.20".
  for (const sim::FaultInfo& f : sim::faultTable()) keys.push_back("Tavrel." + std::to_string(f.number + 19));
  for (size_t m = 1; m <= inst.designations.size(); ++m) {
    const std::string group = "Tavrel." + inst.designations[m - 1];
    // Each page takes a block of ten: its own text at the start, then its six zones. Page 3 uses
    // 20 and 21 to 26; four pages cover 24 zones.
    for (int page = 1; page <= 4; ++page) {
      keys.push_back(group + "." + std::to_string((page - 1) * 10));
      for (int z = 1; z <= 6; ++z) keys.push_back(group + "." + std::to_string((page - 1) * 10 + z));
    }
    // Each machine has its own block of a hundred, so machine 2 uses "Standard.1201" to
    // "Standard.1211".
    for (int k = 1; k <= 11; ++k) keys.push_back("Standard." + std::to_string(1000 + 100 * m + k));
  }
  for (const char* lang : {"de", "en", "ar"}) {
    for (const std::string& key : keys) {
      SCOPED_TRACE(std::string(lang) + " " + key);
      auto text = texts.lookup(lang, key);
      ASSERT_TRUE(text.has_value());
      EXPECT_FALSE(text->empty());
    }
  }
  // Known words in two languages catch swapped texts, which the check for non-empty entries would
  // let through.
  EXPECT_EQ(texts.lookup("de", "Tavrel.0"), "Ist");
  EXPECT_EQ(texts.lookup("en", "Tavrel.0"), "Actual");
  EXPECT_TRUE(texts.rightToLeft("ar"));
  EXPECT_FALSE(texts.rightToLeft("de"));
  EXPECT_FALSE(texts.rightToLeft("en"));
}

TEST_F(TreeTest, VariablesDeclareWhatThePanelReads) {
  ProcessImage& v = inst.image;
  EXPECT_EQ(v.read("parameter<.aufloesung>"), Variant(int16_t{1280}));
  EXPECT_EQ(v.read("Ch-1.param_client<.arabisch>"), Variant(false));
  EXPECT_EQ(v.read("Ch-1.param_client<.hintergrundgrafik>"), Variant(false));
  EXPECT_EQ(v.read("Ch-1.intern<.aktuelle_maschine>"), Variant(int16_t{1}));
  EXPECT_TRUE(v.read("Ch-1.intern<.passwort>").isNumeric());
  EXPECT_TRUE(v.has("Ch-1.intern<.ocxname>"));
  int count = CInt(v.read("parameter<.maschinenanzahl>"));
  ASSERT_EQ(count, 2);
  // The configured count and the machines actually found must agree, and the next line needs both
  // entries to exist.
  ASSERT_EQ(inst.designations.size(), 2u);
  EXPECT_NE(inst.designations[0], inst.designations[1]);
  for (const std::string& bez : inst.designations) {
    SCOPED_TRACE(bez);
    // The designation goes into variable, text and file names: letters and digits only.
    for (unsigned char ch : bez) EXPECT_TRUE(std::isalnum(ch)) << bez;
    EXPECT_EQ(v.read("Ch1." + bez + "_T_heizung<.m" + bez + "_heizaend>"), Variant(int16_t{0}));
    for (int z = 1; z <= 24; ++z) {
      SCOPED_TRACE(z);
      Variant s = v.read(zoneVar(bez, "_heiz_s_", z));
      Variant l = v.read(zoneVar(bez, "_heiz_l_", z));
      // ASSERT rather than EXPECT, because the loop below indexes all six elements.
      ASSERT_EQ(s.count(), 6);
      ASSERT_EQ(l.count(), 6);
      for (int e = 0; e < 6; ++e) EXPECT_TRUE(s.at(e).isNumeric() && l.at(e).isNumeric());
      EXPECT_GE(CDbl(s.at(1)), 0) << "the lower tolerance is a positive deviation";
      EXPECT_GE(CDbl(s.at(2)), 0);
    }
  }
  for (int z = 1; z <= 6; ++z)
    for (int s = 1; s <= 6; ++s) {
      // The six zones are split into a column 1 to 3 and a row 0 or 1, followed by s. Zone 5 with
      // s = 2 gives column 2, row 1 and the name "Ch-1.intern_v<.i2_12>".
      std::string name = "Ch-1.intern_v<.i" + std::to_string((z - 1) % 3 + 1) + "_" +
                         std::to_string((z - 1) / 3) + std::to_string(s) + ">";
      EXPECT_TRUE(v.has(name)) << name;
    }
}

TEST_F(TreeTest, DatabaseHoldsEverySetPointWithinItsLimits) {
  // The preset database is an optional product of the build, so its absence skips this test
  // instead of failing it.
  if (!std::filesystem::exists(kTree + "/Tavrel/Tavrel.mdb")) GTEST_SKIP() << "built without tavrel-presets";
  for (const std::string& bez : inst.designations) {
    SCOPED_TRACE(bez);
    // Reads the presets of one machine, 24 zones times 6 elements, before the lookups for that
    // machine below.
    ASSERT_EQ(MService::INI_Datenbank_Einlesen("Tavrel\\Tavrel.mdb", bez, "alle"), 144);
    for (int z = 1; z <= 24; ++z) {
      Variant values = inst.image.read(zoneVar(bez, "_heiz_s_", z));
      for (int16_t s = 0; s < 6; ++s) {
        SCOPED_TRACE(std::to_string(z) + "/" + std::to_string(s));
        int16_t n = MService::INI_Daten_Lesen(zoneVar(bez, "_heiz_s_", z), s);
        // The number is used as an index in the next line, so anything below 1 must stop the test
        // here.
        ASSERT_GE(n, 1);
        const PresetDef& p = MService::PresetTab(n);
        // The limits hold for the value as the panel shows it: the lower tolerance negated.
        double value = CDbl(values.at(s)) * (s == 1 ? -1 : 1);
        EXPECT_LE(p.abs_min, p.Min);
        EXPECT_LE(p.Max, p.abs_max);
        EXPECT_LE(p.Min, value);
        EXPECT_LE(value, p.Max);
      }
    }
  }
}

TEST_F(TreeTest, TheInstalledMachinesComeToTemperature) {
  std::vector<sim::Machine> machines = sim::configuredMachines(inst.image);
  sim::Simulator simulator(inst.image, machines, 1);
  // Fifteen simulated minutes in milliseconds, the time allowed for every heated zone to reach its
  // band.
  simulator.advance(15 * 60'000);
  for (size_t m = 1; m <= machines.size(); ++m) {
    for (int z = 1; z <= machines[m - 1].zones; ++z) {
      SCOPED_TRACE(machines[m - 1].designation + " zone " + std::to_string(z));
      Variant set = inst.image.read(zoneVar(machines[m - 1].designation, "_heiz_s_", z));
      Variant live = inst.image.read(zoneVar(machines[m - 1].designation, "_heiz_l_", z));
      double sp = CDbl(set.at(0));
      // A zone without a positive set point must stay off, and its temperature is not judged.
      if (sp <= 0) {
        EXPECT_EQ(CInt(live.at(1)), sim::State::Off);
        continue;
      }
      EXPECT_EQ(CInt(live.at(1)), sim::State::On);
      // Both tolerances are stored as positive distances from the set point. With 200, 5 and 10
      // the actual value must lie between 195 and 210.
      EXPECT_GE(CDbl(live.at(4)), sp - CDbl(set.at(1)));
      EXPECT_LE(CDbl(live.at(4)), sp + CDbl(set.at(2)));
    }
  }
  // Checked separately, because a failed variable access need not show in the zones' temperatures.
  EXPECT_EQ(simulator.variableErrors(), 0);
}

}  // namespace
