// The default error reporter: one log line per report, the recent reports, CloseMe.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "TestSupport.h"
#include "platform/system/Services.h"

namespace tavrel {
namespace {

using testing::errorOf;
using testing::readFile;
using testing::TempDir;

// An empty field between two separators is kept, but a separator at the very end adds no empty
// item. A log that ends in a newline therefore counts its lines exactly: "a\nb\n" gives 2.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(s);
  while (std::getline(in, item, sep)) out.push_back(item);
  return out;
}

// The recent reports belong to the class and not to one reporter, so they are cleared on both
// sides of every test along with the services.
class LogReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogReporter::clearRecent();
    resetServices();
  }
  void TearDown() override {
    LogReporter::clearRecent();
    resetServices();
  }
  TempDir dir;
};

TEST_F(LogReporterTest, OneLinePerReportInItsOwnFolder) {
  // Neither Tavrel nor Logs exists yet in the fresh folder, so the reporter has to create them.
  std::string log = (dir.path() / "Tavrel" / "Logs" / "Tavrel.log").string();
  LogReporter reporter(log);
  reporter.ErrMessage(13, "Type mismatch", "Tavrel", "SeiteWechseln", true);
  // This description contains a tab and a newline, the very characters that part fields and lines.
  // They must be written as blanks, or the report would break into more than six fields or a
  // further line.
  reporter.ErrMessage(-2147221503, "Variable 'x'\tis\nnot declared", "VariableService", "Timer_Timer", false);

  auto lines = split(readFile(log), '\n');
  ASSERT_EQ(lines.size(), 2u);
  auto first = split(lines[0], '\t');
  // The six fields are time, number, description, source, procedure and the flag for a first
  // report, written as 1 or 0. The fields are read by position below, so a wrong count stops the
  // test here.
  ASSERT_EQ(first.size(), 6u) << lines[0];
  EXPECT_TRUE(std::regex_match(first[0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << first[0];
  EXPECT_EQ(first[1], "13");
  EXPECT_EQ(first[2], "Type mismatch");
  EXPECT_EQ(first[3], "Tavrel");
  EXPECT_EQ(first[4], "SeiteWechseln");
  EXPECT_EQ(first[5], "1");
  auto second = split(lines[1], '\t');
  ASSERT_EQ(second.size(), 6u) << lines[1];
  EXPECT_EQ(second[1], "-2147221503");
  EXPECT_EQ(second[2], "Variable 'x' is not declared");
  EXPECT_EQ(second[5], "0");

  // A second reporter on the same file appends.
  LogReporter(log).ErrMessage(6, "Overflow", "Tavrel", "ZeichnenPfeile", false);
  EXPECT_EQ(split(readFile(log), '\n').size(), 3u);
}

TEST_F(LogReporterTest, KeepsTheLastHundredReportsOfTheProcess) {
  // Two reporters with separate files feed the same list of recent reports.
  LogReporter a((dir.path() / "a.log").string()), b((dir.path() / "b.log").string());
  // Odd numbers go to a and even ones to b. After 150 reports the oldest 50 are dropped, so the
  // list runs from 51 to 150 in the order of reporting, across both reporters.
  for (int i = 1; i <= 150; ++i) (i % 2 ? a : b).ErrMessage(i, "Fehler", "Tavrel", "Proc" + std::to_string(i), i == 1);
  const auto& recent = LogReporter::recent();
  ASSERT_EQ(recent.size(), 100u);
  EXPECT_EQ(recent.front().number, 51);
  EXPECT_EQ(recent.front().procedure, "Proc51");
  EXPECT_EQ(recent.back().number, 150);
  EXPECT_FALSE(recent.back().first);
  EXPECT_FALSE(recent.back().time.empty());
}

TEST_F(LogReporterTest, CloseMeClosesTheView) {
  LogReporter reporter((dir.path() / "x.log").string());
  EXPECT_FALSE(reporter.closed());
  reporter.CloseMe();
  EXPECT_TRUE(reporter.closed());
}

// The report must be in the recent list although writing it failed, so an error is not lost
// together with its log. The raised error names the path that could not be written.
TEST_F(LogReporterTest, AnUnwritableLogRaisesButTheReportIsKept) {
  LogReporter reporter(dir.str());  // a folder, not a file
  auto e = errorOf([&] { reporter.ErrMessage(9, "Subscript out of range", "Tavrel", "WerteLesen", true); });
  ASSERT_TRUE(e);
  EXPECT_NE(e->Description().find(dir.str()), std::string::npos);
  ASSERT_EQ(LogReporter::recent().size(), 1u);
  EXPECT_EQ(LogReporter::recent()[0].procedure, "WerteLesen");
}

TEST_F(LogReporterTest, DefaultFactoryLogsIntoTheInstallation) {
  // The folder is created in lower case, and the log is later read from this same folder. A
  // default path in another spelling has to find it and not open a second one.
  std::filesystem::create_directories(dir.path() / "tavrel");
  setPathService(std::make_shared<InstallTree>(dir.str()));
  auto reporter = createErrorReporter();
  ASSERT_TRUE(reporter);
  reporter->ErrMessage(53, "File not found", "Tavrel", "IniLesen", true);
  EXPECT_NE(readFile((dir.path() / "tavrel" / "Tavrel.log").string()).find("IniLesen"), std::string::npos);

  // A reporter that does nothing, used only to recognise the object that the factory hands out.
  struct Silent : ErrorReporter {
    void ErrMessage(double, const std::string&, const std::string&, const std::string&, bool) override {}
    void CloseMe() override {}
  };
  auto own = std::make_shared<Silent>();
  setErrorReporterFactory([own] { return own; });
  EXPECT_EQ(createErrorReporter(), own);
  // Resetting the services also removes the factory set above, so the next reporter is a different
  // object.
  resetServices();
  EXPECT_NE(createErrorReporter(), own);
}

// The recorder collects the texts instead of showing them, so tests can read afterwards what an
// operator would have been told.
TEST(RecordingMessageBox, RecordsEveryText) {
  RecordingMessageBox box;
  box.show("Picture '/x/Standard/a.gif' can not be loaded !");
  box.show("File 'Tavrel\\Tavrel.ini' not found");
  EXPECT_EQ(box.texts.size(), 2u);
  EXPECT_EQ(box.texts[0], "Picture '/x/Standard/a.gif' can not be loaded !");
}

}  // namespace
}  // namespace tavrel
