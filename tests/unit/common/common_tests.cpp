// The common services: report and resume, error reporting, geometry, names, pictures, files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "common/Guard.h"
#include "common/MGlobal.h"
#include "fakes/FakeServices.h"
#include "platform/basic/Convert.h"
#include "platform/runtime/VisiWin.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;

// What a test expects of one report.
auto reported(double number, const std::string& procedure, bool first) {
  // The flag is what the reporter was told with the report: true for the first one a newly made
  // reporter receives, so true again after a close.
  return AllOf(Field(&fakes::Report::number, number), Field(&fakes::Report::procedure, procedure),
               Field(&fakes::Report::first, first));
}

class CommonTest : public ::testing::Test {
 protected:
  // Global state is reset before anything is installed, because MGlobal and the services outlive a
  // single test in this process. The folder name carries the process id and the test name, so test
  // runs side by side do not share a tree.
  CommonTest() {
    resetServices();
    MGlobal::resetForTests();
    root = fs::temp_directory_path() / ("tavrel-common-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "Standard");
    setPathService(std::make_shared<InstallTree>(root.string()));
    image = std::make_shared<ProcessImage>();
    setVariables(image);
    boxes = std::make_shared<fakes::FakeMessageBox>();
    setMessageBox(boxes);
    // Every reporter the factory makes is the one recording fake: its reports and closes
    // count over all of them.
    setErrorReporterFactory([this]() -> std::shared_ptr<ErrorReporter> {
      // Thrown before the counter goes up, so created counts only the reporters really handed out.
      if (failCreate) throw RuntimeError(429, "ActiveX component can't create object", "Tavrel");
      ++created;
      return reporter;
    });
  }
  // The factory installed by the constructor captures this fixture, so the services are reset
  // while the fixture still exists. The folder goes last, when the test's services have been
  // dropped.
  ~CommonTest() override {
    resetServices();
    MGlobal::resetForTests();
    fs::remove_all(root);
  }
  // Declares both variables HoleAufloesung reads, then computes the factors against a design width
  // of 1280. A test may call it repeatedly to change the resolution, and values MGlobal keeps from
  // the earlier call stay in effect unless resetForTests runs in between.
  void geometry(Variant resolution, Variant arabic = Variant(false)) {
    image->declare("parameter<.aufloesung>", resolution);
    image->declare("Ch-1.param_client<.arabisch>", arabic);
    MGlobal::HoleAufloesung(1280);
  }
  // Binary mode keeps the bytes as given. The stream is a temporary that closes at the end of the
  // statement, so the file is complete before the next line reads it.
  void write(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }

  fs::path root;
  std::shared_ptr<ProcessImage> image;
  std::shared_ptr<fakes::FakeMessageBox> boxes;
  std::shared_ptr<fakes::FakeReporter> reporter = std::make_shared<fakes::FakeReporter>();
  int created = 0;          // reporters the factory made
  bool failCreate = false;  // the factory fails, as with a reporter that is not installed
};

// --- report and resume ------------------------------------------------------------------------

void threeSteps(std::vector<int>& ran, int failing) {
  // Each step is its own call of the guard, so an error ends that one lambda and the loop goes on
  // with the next step.
  Guard g{"SeiteWechseln"};
  for (int step = 1; step <= 3; ++step)
    g([&] {
      // Raised before the push_back, so a failing step leaves no entry: with failing = 2 the
      // vector holds 1 and 3.
      if (step == failing) raise(Err::Overflow);
      ran.push_back(step);
    });
}

TEST_F(CommonTest, AFailingStepIsReportedOnceAndTheRestRuns) {
  std::vector<int> ran;
  threeSteps(ran, 2);
  EXPECT_THAT(ran, ElementsAre(1, 3));
  EXPECT_THAT(reporter->reports, ElementsAre(reported(6, "SeiteWechseln", true)));
}

TEST_F(CommonTest, TwoFailuresGiveTwoReportsInOrderOnlyTheFirstFlaggedFirst) {
  Guard g{"WerteLesen"};
  g([] { raise(Err::SubscriptOutOfRange); });
  g([] { raise(Err::TypeMismatch); });
  EXPECT_THAT(reporter->reports, ElementsAre(reported(9, "WerteLesen", true), reported(13, "WerteLesen", false)));
  // The reporter is made at the first report and kept, so the second failure reuses it and is
  // passed on with first = false.
  EXPECT_EQ(created, 1);
  EXPECT_EQ(MGlobal::ErrCount, 2);
}

TEST_F(CommonTest, AFailingConditionEntersItsThenBranch) {
  Guard g{"FußzeileFreigabe"};
  bool entered = false;
  // A condition that raises has no result, and test() then answers true, so code under such an if
  // must cope with a condition that was never evaluated. The lambda names its bool return type
  // because a body that only raises would otherwise be deduced as void.
  if (g.test([]() -> bool { raise(Err::TypeMismatch); })) entered = true;
  EXPECT_TRUE(entered);
  EXPECT_THAT(reporter->reports, ElementsAre(reported(13, "FußzeileFreigabe", true)));
}

TEST_F(CommonTest, AGuardedCalleeReportsUnderItsOwnNameAndItsCallerNothing) {
  // The callee's guard takes the error itself, so to the outer guard the call looks like a normal
  // return and one report is made, under the inner name.
  auto callee = [] {
    Guard g{"IniLesen"};
    g([] { raise(Err::FileNotFound); });
  };
  Guard g{"SeiteWechseln"};
  g(callee);
  EXPECT_THAT(reporter->reports, ElementsAre(reported(53, "IniLesen", true)));
}

TEST_F(CommonTest, NoReportMeansNoReporterAndCloseTouchesNothing) {
  // The reporter is made by the first report and not in advance, so closing before any error must
  // neither make one nor call one.
  MGlobal::CloseReporter();
  EXPECT_EQ(created, 0);
  EXPECT_EQ(reporter->closeCalls, 0);
}

TEST_F(CommonTest, ClosingTellsTheReporterOnceAndAReportAfterwardsCreatesANewOne) {
  Guard g{"Timer_Timer"};
  g([] { raise(Err::Overflow); });
  MGlobal::CloseReporter();
  EXPECT_EQ(reporter->closeCalls, 1);
  EXPECT_EQ(MGlobal::ErrCount, 1) << "the count survives the close";
  MGlobal::CloseReporter();  // a second panel closing: nothing left to close
  EXPECT_EQ(reporter->closeCalls, 1);

  g([] { raise(Err::Overflow); });
  // The count was already 1 here, yet the report below is flagged as first. The flag therefore
  // follows the reporter's creation and not ErrCount.
  EXPECT_EQ(created, 2);
  ASSERT_EQ(reporter->reports.size(), 2u);
  EXPECT_TRUE(reporter->reports[1].first) << "a new reporter is told it is new";
}

TEST_F(CommonTest, AReporterThatCannotBeCreatedOrFailsDropsTheReportQuietly) {
  // Two failures are played through: first the factory throws, later the factory works but the
  // reporter's own call fails. In neither case may the second error leave the guard, or the steps
  // after it would be lost.
  failCreate = true;
  Guard g{"Timer_Timer"};
  std::vector<int> ran;
  g([] { raise(Err::Overflow); });
  g([&] { ran.push_back(2); });
  EXPECT_THAT(ran, ElementsAre(2));
  // A report that found no reporter is not counted, so the count stays at 0 although an error was
  // raised.
  EXPECT_EQ(MGlobal::ErrCount, 0);

  failCreate = false;
  reporter->failCalls = true;
  g([] { raise(Err::Overflow); });
  EXPECT_THAT(reporter->reports, IsEmpty());
}

TEST_F(CommonTest, TheReportCountStopsAtItsLimit) {
  MGlobal::ErrCount = INT16_MAX;
  // The reporter is put in place directly, so the factory is not asked and the report goes out
  // with first = false. The count stays at INT16_MAX and the report is still delivered; one more
  // increment would not fit an int16_t.
  MGlobal::ErrReporter = reporter;
  Guard g{"Timer_Timer"};
  g([] { raise(Err::Overflow); });
  EXPECT_EQ(MGlobal::ErrCount, INT16_MAX);
  EXPECT_THAT(reporter->reports, ElementsAre(reported(6, "Timer_Timer", false)));
}

// --- geometry ------------------------------------------------------------------------------------

TEST_F(CommonTest, ResolutionAndFactors) {
  struct Case {
    Variant setting;
    int16_t aufloesung;
    const char* text;
    float faktorX, faktorY;
  };
  // The horizontal factor is the resolution divided by 1280, for example 1024 / 1280 = 0.8 and 800
  // / 1280 = 0.625. The values 1600 and 640 fall back to 1280 with factor 1, and a setting stored
  // as text is converted to a number.
  for (const auto& c : {Case{1280, 1280, "1280", 1, 1}, Case{1024, 1024, "1024", 0.8f, 0.75f},
                        Case{800, 800, "800", 0.625f, 0.5859375f}, Case{1600, 1280, "1280", 1, 1},
                        Case{640, 1280, "1280", 1, 1}, Case{Variant("1024"), 1024, "1024", 0.8f, 0.75f}}) {
    SCOPED_TRACE(CStr(c.setting));
    // Without this reset a vertical factor kept from the previous case could hide one that was not
    // computed.
    MGlobal::resetForTests();
    geometry(c.setting);
    EXPECT_EQ(MGlobal::Aufloesung, c.aufloesung);
    EXPECT_EQ(MGlobal::AufloesungText, c.text);
    EXPECT_FLOAT_EQ(MGlobal::FaktorX, c.faktorX);
    EXPECT_FLOAT_EQ(MGlobal::FaktorY, c.faktorY);
    EXPECT_FLOAT_EQ(MGlobal::TwipsProPixelX, 15);
    EXPECT_FLOAT_EQ(MGlobal::TwipsProPixelY, 15);
  }
  EXPECT_THAT(reporter->reports, IsEmpty());
}

TEST_F(CommonTest, AnUnsupportedResolutionKeepsTheVerticalFactor) {
  // 1152 is taken as it is for the horizontal factor, 1152 / 1280 = 0.9, but has no vertical
  // factor of its own. FaktorY therefore keeps its last value: 0 after the reset, and 0.75 once
  // 1024 has been seen.
  geometry(1152);
  EXPECT_FLOAT_EQ(MGlobal::FaktorX, 0.9f);
  EXPECT_FLOAT_EQ(MGlobal::FaktorY, 0) << "no supported resolution seen yet in this process";
  geometry(1024);
  geometry(1152);
  EXPECT_FLOAT_EQ(MGlobal::FaktorY, 0.75f);
}

TEST_F(CommonTest, AnUnreadableResolutionMeansTheDesignResolution) {
  // Each of the two failed reads makes its own report, hence two. The procedure goes on after them
  // with 1280 and left-to-right.
  MGlobal::HoleAufloesung(1280);  // neither variable declared
  EXPECT_EQ(MGlobal::Aufloesung, 1280);
  EXPECT_FLOAT_EQ(MGlobal::FaktorX, 1);
  ASSERT_EQ(reporter->reports.size(), 2u);
  EXPECT_EQ(reporter->reports[0].procedure, "HoleAufloesung");
  EXPECT_FALSE(MGlobal::Arabisch);
}

TEST_F(CommonTest, AnOtherDesignWidthFailsTheVerticalFactorWithDivisionByZero) {
  image->declare("parameter<.aufloesung>", 800);
  image->declare("Ch-1.param_client<.arabisch>", false);
  // The geometry helper always passes 1280, so the variables are declared by hand here. The
  // resolution is already stored when the vertical factor fails, which is why 800 is still
  // expected along with the single report.
  MGlobal::HoleAufloesung(1000);
  EXPECT_EQ(MGlobal::Aufloesung, 800);
  EXPECT_THAT(reporter->reports, ElementsAre(reported(11, "HoleAufloesung", true)));
}

TEST_F(CommonTest, AtTheDesignResolutionNothingMoves) {
  geometry(1280);
  vb::Label label;
  label.Move(135, 1275, 1200, 525);
  label.FontSize(15.75f);
  // Clears the marks left by the setup, so that a change seen below can only come from PosObjekt.
  // The four coordinates are multiples of 15 twips, so cutting to pixels at factor 1 has nothing
  // to alter either.
  label.clearChanged();
  MGlobal::PosObjekt(label, 0, 0, 0, 0, true, 8, 1280, 15, 15, false);
  EXPECT_FALSE(label.anyChanged());
  MGlobal::PosObjekt(label, 0, 0, 0, 0, false, 8, 1280, 15, 15, false);
  EXPECT_FALSE(label.anyChanged());
}

TEST_F(CommonTest, ScaledCoordinatesSnapDownToPixelsAndGivenOnesAreSetUnchanged) {
  geometry(1024);  // 0.8 and 0.75
  vb::Shape shape;
  // Left shows the steps: 2760 * 0.8 = 2208 twips, which is 147.2 pixels of 15 twips, cut to 147
  // and stored as 2205.
  shape.Move(2760, 1520, 15, 465);
  MGlobal::PosObjekt(shape, 0, 0, 0, 0, false, 8, 1280, 15, 15, false);
  EXPECT_FLOAT_EQ(shape.Left(), 2205);   // 2208 cut to 147 px
  EXPECT_FLOAT_EQ(shape.Top(), 1140);    // 1140 exactly
  EXPECT_FLOAT_EQ(shape.Width(), 0);     // 12 twips is less than a pixel
  EXPECT_FLOAT_EQ(shape.Height(), 345);  // 348.75 cut to 23 px
  // The four numbers are height, left, top and width, in that order. A nonzero one is used as
  // given and not scaled again, so the caller multiplies it by the factor first.
  MGlobal::PosObjekt(shape, 1620 * 0.75f, 0, 13740 * 0.75f, 19200 * 0.8f, false, 8, 1280, 15, 15, false);
  EXPECT_FLOAT_EQ(shape.Height(), 1215);
  EXPECT_FLOAT_EQ(shape.Top(), 10305);
  EXPECT_FLOAT_EQ(shape.Width(), 15360);
  // PosObjekt does not remember design values: 2205 from the first call becomes 1764, or 117.6
  // pixels, and is cut to 1755. Calling it twice with 0 shrinks a control twice.
  EXPECT_FLOAT_EQ(shape.Left(), 1755) << "0 scales the current value once more";
}

TEST_F(CommonTest, FontsScaleDownButNotBelowTheMinimum) {
  struct Case {
    int resolution;
    float size;
    float expected;
  };
  // Sizes follow the vertical factor and are cut to whole numbers: 18 * 0.75 = 13.5 gives 13, and
  // 26.25 * 0.5859375 = 15.38 gives 15. For 10 the result would be 5.86, so the minimum of 8
  // passed to PosObjekt applies.
  for (auto c : {Case{1024, 18, 13}, Case{800, 18, 10}, Case{800, 10, 8}, Case{800, 26.25f, 15}}) {
    SCOPED_TRACE(std::to_string(c.resolution) + " " + std::to_string(c.size));
    geometry(c.resolution);
    vb::Label label;
    label.FontSize(c.size);
    MGlobal::PosObjekt(label, 0, 0, 0, 0, true, 8, 1280, 15, 15, false);
    EXPECT_FLOAT_EQ(label.Font().Size, c.expected);
  }
}

TEST_F(CommonTest, LanguageTextsGetAFontClassAndMirrorOnRightToLeft) {
  struct Case {
    int resolution;
    bool arabic;
    bool noMirroring;
    int16_t alignment;
    const char* fontClass;
    int16_t expected;
  };
  // On right-to-left the alignments 0, 1 and 2 become 3, 4 and 5, while 3 stays 3. The last flag
  // of PosObjekt switches this off. The class name starts with the scaled size, so 18 at 800 gives
  // "10LSU".
  for (auto c : {Case{1280, false, false, 1, "18LSU", 1}, Case{1280, true, false, 1, "18LSU", 4},
                 Case{1280, true, false, 0, "18LSU", 3}, Case{1280, true, false, 2, "18LSU", 5},
                 Case{1280, true, false, 3, "18LSU", 3}, Case{1280, true, true, 1, "18LSU", 1},
                 Case{800, true, false, 1, "10LSU", 4}}) {
    SCOPED_TRACE(std::to_string(c.resolution) + (c.arabic ? " rtl " : " ltr ") + std::to_string(c.alignment));
    geometry(c.resolution, c.arabic);
    VWSLanguageLib::VWSIndex text;
    text.FontSize(18);
    text.Alignment(c.alignment);
    MGlobal::PosObjekt(text, 0, 0, 0, 0, true, 8, 1280, 15, 15, c.noMirroring);
    EXPECT_EQ(text.FontClass(), c.fontClass);
    EXPECT_EQ(text.Alignment(), c.expected);
    EXPECT_FLOAT_EQ(text.Font().Size, 18) << "a language text's size comes from its font class";
  }
}

TEST_F(CommonTest, AControlWithoutFontIsReportedAndStillPositioned) {
  geometry(1024);
  vb::Image image;
  // At factor 0.8 the left edge 2685 becomes 2148 and is cut to 143 pixels, or 2145 twips. That
  // value shows that positioning is carried out although the font step failed with error 438.
  image.Move(2685, 1085, 6330, 1275);
  MGlobal::PosObjekt(image, 0, 0, 0, 0, true, 8, 1280, 15, 15, false);
  EXPECT_FLOAT_EQ(image.Left(), 2145);
  ASSERT_FALSE(reporter->reports.empty());
  EXPECT_EQ(reporter->reports[0].number, 438);
  EXPECT_EQ(reporter->reports[0].procedure, "PosObjekt");
}

TEST_F(CommonTest, KorrekturTwipPixCutsToWholePixels) {
  geometry(1280);
  struct Case {
    float value;
    int16_t expected;
  };
  // The cut goes downwards, not towards zero: 2484 / 15 = 165.6 gives 165 pixels or 2475 twips,
  // and -1 gives -15. The second argument, -1 or 1, makes no difference to these results.
  for (auto c : {Case{2484, 2475}, Case{2460, 2460}, Case{2474.9f, 2460}, Case{14.9f, 0}, Case{-1, -15}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(MGlobal::KorrekturTwipPix(c.value, -1, 15, 15), c.expected);
    EXPECT_EQ(MGlobal::KorrekturTwipPix(c.value, 1, 15, 15), c.expected);
  }
  // The result is an int16_t, so a value this large raises an overflow. The guard reports it and
  // the function returns 0.
  EXPECT_EQ(MGlobal::KorrekturTwipPix(1e9f, -1, 15, 15), 0);
  EXPECT_THAT(reporter->reports, ElementsAre(reported(6, "KorrekturTwipPix", true)));
}

// --- names, pictures, files ------------------------------------------------------------------

TEST_F(CommonTest, TheComponentNameIsTheModuleFileWithoutFolderAndExtension) {
  setModuleFileNameOverride("/opt/tavrel/bin/Tavrel.so");
  EXPECT_EQ(MGlobal::HoleOCXNamen(), "Tavrel");
  setModuleFileNameOverride("");
}

TEST_F(CommonTest, AMissingOrBrokenPictureShowsOneMessageWithTheFullPath) {
  // The literal reaches the function as a C string and ends at its zero byte, so the file holds
  // seven bytes: a GIF signature and one more. It exists but cannot be decoded.
  write(root / "Standard" / "broken_1280.gif", "GIF89a\x10\x00");
  for (const char* name : {"Standard\\missing_1280.gif", "standard\\broken_1280.gif"}) {
    SCOPED_TRACE(name);
    boxes->texts.clear();
    EXPECT_EQ(MGlobal::BildLaden(name), nullptr);
    ASSERT_EQ(boxes->texts.size(), 1u);
    // The expected text is built with the same path service the loader uses, so the check on the
    // root folder below is what proves the path is a full one.
    std::string full = pathService().resolve(name);
    EXPECT_EQ(boxes->texts[0], "Picture '" + full + "' can not be loaded !");
    EXPECT_NE(full.find(root.string()), std::string::npos);
  }
  EXPECT_THAT(reporter->reports, IsEmpty()) << "the picture loader reports nothing itself";
}

TEST_F(CommonTest, ALoadedPictureKeepsTheNameItWasAskedFor) {
  // A 1x1 BMP, 24 bits.
  std::string bmp = std::string("BM") + std::string("\x3A\x00\x00\x00", 4) + std::string(4, '\0') +
                    std::string("\x36\x00\x00\x00", 4) + std::string("\x28\x00\x00\x00", 4) +
                    std::string("\x01\x00\x00\x00", 4) + std::string("\x01\x00\x00\x00", 4) +
                    std::string("\x01\x00\x18\x00", 4) + std::string(4, '\0') + std::string("\x04\x00\x00\x00", 4) +
                    std::string(16, '\0') + std::string("\x00\x00\xFF\x00", 4);
  // The pieces above are built with explicit lengths because their zero bytes would otherwise end
  // them. The size field 0x3A is 58: 54 bytes of headers and one row of 3 bytes padded to 4.
  write(root / "Standard" / "service_1280.bmp", bmp);
  // The file on disk is spelled differently, so this also shows that folder and file names are
  // matched without regard to case.
  auto picture = MGlobal::BildLaden("STANDARD\\Service_1280.BMP");
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->name, "STANDARD\\Service_1280.BMP");
  EXPECT_EQ(picture->width, 1);
  EXPECT_THAT(boxes->texts, IsEmpty());
}

// A w x 1 BMP, 24 bits.
std::string bmpRow(int w) {
  auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  // BMP rows are padded to a multiple of four bytes: w = 1 needs 3 and gets 4, w = 2 needs 6 and
  // gets 8.
  uint32_t row = (3 * w + 3) / 4 * 4;
  // 0x180001 written low byte first yields two 16-bit fields at once, 1 plane and 24 bits per
  // pixel.
  return "BM" + le32(54 + row) + le32(0) + le32(54) + le32(40) + le32(w) + le32(1) + le32(0x180001) + le32(0) +
         le32(row) + std::string(16, '\0') + std::string(row, '\x7F');
}

TEST_F(CommonTest, PanelsShareAPicturePerNameUntilItsFileChanges) {
  write(root / "Standard" / "service_1280.bmp", bmpRow(1));
  auto a = MGlobal::BildLaden("Standard\\service_1280.bmp");
  ASSERT_NE(a, nullptr);
  // Compares pointers, not contents: the second request must return the very same picture object.
  EXPECT_EQ(MGlobal::BildLaden("Standard\\service_1280.bmp"), a);
  // The same file asked for by another spelling keeps that spelling, the first its own.
  auto b = MGlobal::BildLaden("STANDARD\\Service_1280.BMP");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->name, "STANDARD\\Service_1280.BMP");
  EXPECT_EQ(a->name, "Standard\\service_1280.bmp");
  EXPECT_EQ(b->width, 1);

  // The wider row makes the file 62 bytes long instead of 58, so it differs from the first in
  // length as well as in content.
  write(root / "Standard" / "service_1280.bmp", bmpRow(2));
  auto c = MGlobal::BildLaden("Standard\\service_1280.bmp");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->width, 2);
  EXPECT_EQ(c->name, "Standard\\service_1280.bmp");
  EXPECT_EQ(a->width, 1) << "a picture already handed out stays as it was";
  fs::remove(root / "Standard" / "service_1280.bmp");
  // Deleting the file must end the sharing too. A picture remembered under this name may not be
  // returned once its file is gone, and this is the one request in the test that shows a message.
  EXPECT_EQ(MGlobal::BildLaden("Standard\\service_1280.bmp"), nullptr);
  EXPECT_EQ(boxes->texts.size(), 1u);
}

TEST_F(CommonTest, OnlyAnExistingNormalFileHasAFileName) {
  // A folder with a file-like name and a file starting with a dot both exist on disk, so they show
  // that existence alone is not enough.
  fs::create_directories(root / "Tavrel" / "folder.mdb");
  write(root / "Tavrel" / "Tavrel.mdb", "x");
  write(root / "Tavrel" / ".hidden.mdb", "x");
  // The returned path carries the spelling found on disk, not the one asked for.
  EXPECT_EQ(MGlobal::HoleDateiNamen("tavrel\\TAVREL.MDB"), (root / "Tavrel" / "Tavrel.mdb").string());
  EXPECT_THAT(boxes->texts, IsEmpty());
  for (const char* name : {"Tavrel\\missing.mdb", "Tavrel\\folder.mdb", "Tavrel\\.hidden.mdb"}) {
    SCOPED_TRACE(name);
    boxes->texts.clear();
    EXPECT_EQ(MGlobal::HoleDateiNamen(name), "");
    ASSERT_EQ(boxes->texts.size(), 1u);
    EXPECT_EQ(boxes->texts[0], "File '" + pathService().resolve(name) + "' can not be loaded !");
  }
}

TEST_F(CommonTest, ANameOutsideTheInstallationIsRefusedAndReported) {
  // The dots lead out of the installation root, so the name is refused as an error that the guard
  // reports, and the caller gets an empty name. BildLaden answers the same kind of name with a
  // null picture.
  EXPECT_EQ(MGlobal::HoleDateiNamen("..\\..\\etc\\passwd"), "");
  ASSERT_FALSE(reporter->reports.empty());
  EXPECT_EQ(reporter->reports[0].procedure, "HoleDateiNamen");
  EXPECT_EQ(MGlobal::BildLaden("..\\..\\etc\\passwd"), nullptr);
}

}  // namespace
}  // namespace tavrel
