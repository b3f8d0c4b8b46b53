// The ini reader: line ends, encodings, sections and entries, the 5000-line table.
#include <gmock/gmock.h>

#include "common/Guard.h"
#include "StorageFixture.h"
#include "storage/IniText.h"

namespace tavrel::testing {
namespace {

using MService::CloseIni;
using MService::FindeIniEintrag;
using MService::InputIniBoolean;
using MService::OpenIni;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Writes small ini files and reads them through OpenIni, the Find and Input functions and
// CloseIni. OpenIni loads the lines into one table shared by the whole process, together with the
// line count, the file name and the open flag; lookups search that table and not the file. An open
// must therefore be followed by CloseIni before the next one, even if it failed to find its file.
// The last tests call the decoding and upper-case helpers directly, without that state.
class IniTest : public StorageFixture {
 protected:
  // Writes the file, opens it by its full name and returns the path.
  std::string open(const std::string& bytes) {
    std::string path = writeFile("Tavrel/Tavrel.ini", bytes);
    // The first flag has the name resolved through the path service, the second shows a message if
    // the file is missing. Full paths need neither.
    EXPECT_TRUE(OpenIni(path, false, false));
    return path;
  }
};

struct LookupCase {
  const char* name;
  std::string file;
  std::string section, entry;
  std::optional<std::string> value;  // nullopt: not found
};

TEST_F(IniTest, LookupFollowsTheFileRules) {
  // The entry name must be followed directly by the equals sign: "F4 =Text" does not match F4, and
  // "F10=ten" does not match F1. Whatever follows the first equals sign is the value, unchanged,
  // so "F3==x=y" gives "=x=y".
  const std::vector<LookupCase> cases = {
      {"crlf", "[Footer]\r\nF3=Text\r\n", "Footer", "F3", "Text"},
      {"letter case of section and entry", "[Footer]\r\nF3=Text\r\n", "FOOTER", "f3", "Text"},
      {"blank before the equals sign", "[Footer]\r\nF4 =Text\r\n", "Footer", "F4", std::nullopt},
      {"F10 is not F1", "[Footer]\r\nF10=ten\r\n", "Footer", "F1", std::nullopt},
      {"F1 after F10", "[Footer]\r\nF10=ten\r\nF1=one\r\n", "Footer", "F1", "one"},
      {"blank before the header", " [Footer]\r\nF3=x\r\n", "Footer", "F3", std::nullopt},
      {"blank after the header", "[Footer] \r\nF3=x\r\n", "Footer", "F3", std::nullopt},
      {"value keeps blanks and comment", "[Footer]\r\nF3= a.gif ; old \r\n", "Footer", "F3", " a.gif ; old "},
      {"value keeps further equals signs", "[Footer]\r\nF3==x=y\r\n", "Footer", "F3", "=x=y"},
      {"empty value", "[Footer]\r\nF3=\r\n", "Footer", "F3", ""},
      {"body ends at any bracket line", "[Footer]\r\n[broken\r\nF3=x\r\n", "Footer", "F3", std::nullopt},
      {"second section of the same name", "[Footer]\r\nF1=a\r\n[Footer]\r\nF3=x\r\n", "Footer", "F3", std::nullopt},
      {"first entry wins", "[Footer]\r\nF3=first\r\nF3=second\r\n", "Footer", "F3", "first"},
      {"lines before the first header", "F3=x\r\n[Footer]\r\nF1=a\r\n", "Footer", "F3", std::nullopt},
      {"entry in the next section", "[Footer]\r\nF1=a\r\n[Other]\r\nF3=x\r\n", "Footer", "F3", std::nullopt},
      {"lone cr", "[Footer]\rF3=x\r", "Footer", "F3", "x"},
      {"lone lf, as written on Linux", "[Footer]\nF2=a\nF3=x\n", "Footer", "F3", "x"},
      {"mixed line ends", "[Footer]\r\nF2=a\nF3=x\rF4=y", "Footer", "F3", "x"},
      {"last line without an end", "[Footer]\r\nF3=x", "Footer", "F3", "x"},
      {"lf cr is two line ends", "[Footer]\n\rF3=x\n\r", "Footer", "F3", "x"},
      {"windows-1252 value", "[Zone]\r\nTitel=Z\xE4hler \x80\r\n", "Zone", "Titel", "Zähler €"},
      {"utf-8 value", "[Zone]\r\nTitel=Zähler €\r\n", "Zone", "Titel", "Zähler €"},
      {"utf-8 with byte-order mark", "\xEF\xBB\xBF[Footer]\r\nF3=x\r\n", "Footer", "F3", "x"},
      {"umlaut case in utf-8", "[Mäßig]\r\nÄrger=1\r\n", "MÄßIG", "ärger", "1"},
      {"umlaut case in windows-1252", "[M\xE4\xDFig]\r\n\xC4rger=1\r\n", "mäßig", "ÄRGER", "1"},
      {"empty section name", "[]\r\nF3=x\r\n", "", "F3", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table and the open flag outlive a case, and so do the recorded messages; both are reset
    // so that each case is judged alone.
    MService::resetForTests();
    box->texts.clear();
    std::string path = open(c.file);
    std::string got = FindeIniEintrag(c.section, c.entry, true);
    // A missing entry and an empty value both return an empty string; only the message below tells
    // them apart.
    EXPECT_EQ(got, c.value.value_or(""));
    if (c.value) {
      EXPECT_THAT(box->texts, IsEmpty());
    } else {
      EXPECT_THAT(box->texts, ElementsAre("Section [" + c.section + "] or Entry '" + c.entry + "' in file '" + path +
                                          "' not found"));
    }
    CloseIni();
  }
  EXPECT_THAT(procedures(), IsEmpty());
}

TEST_F(IniTest, LinesAreStoredUnchangedOneLineEndEach) {
  open("[A]\r\n  x = 1  \n\r\n\rlast");
  // The ends are CRLF, LF, CRLF and a lone CR: the third and fourth lines are empty, and "last"
  // counts as the fifth without an end.
  EXPECT_EQ(MService::IniZeilen, 5);
  EXPECT_EQ(MService::IniTab(1), "[A]");
  EXPECT_EQ(MService::IniTab(2), "  x = 1  ");
  EXPECT_EQ(MService::IniTab(3), "");
  EXPECT_EQ(MService::IniTab(4), "");
  EXPECT_EQ(MService::IniTab(5), "last");
}

TEST_F(IniTest, EmptyFileOpensWithNoLines) {
  open("");
  EXPECT_EQ(MService::IniZeilen, 0);
  // An empty file is a successful open, not a missing one.
  EXPECT_TRUE(MService::IniOffen);
  EXPECT_EQ(FindeIniEintrag("Footer", "F3", false), "");
  EXPECT_THAT(box->texts, IsEmpty());
}

TEST_F(IniTest, MissingFileShowsItsMessageOnlyWhenAsked) {
  std::string path = root + "/Tavrel/none.ini";
  EXPECT_FALSE(OpenIni(path, false, false));
  EXPECT_THAT(box->texts, IsEmpty());
  // The open flag is set although OpenIni returned false, so CloseIni is needed before the next
  // attempt.
  EXPECT_TRUE(MService::IniOffen);
  CloseIni();
  EXPECT_FALSE(OpenIni(path, false, true));
  EXPECT_THAT(box->texts, ElementsAre("File '" + path + "' not found"));
  EXPECT_EQ(MService::IniZeilen, 0);
  EXPECT_THAT(procedures(), IsEmpty());  // a message, never a report
}

TEST_F(IniTest, AFolderIsNotAFile) {
  // Writing a file x below it makes Tavrel.ini a folder.
  writeFile("Tavrel/Tavrel.ini/x", "");
  EXPECT_FALSE(OpenIni(root + "/Tavrel/Tavrel.ini", false, true));
  EXPECT_EQ(box->texts.size(), 1u);
}

TEST_F(IniTest, ResolvesTheNameThroughThePathService) {
  // The folder and file are in lower case on disk, while the name asked for has capitals and a
  // backslash; the path service bridges both.
  writeFile("tavrel/tavrel.ini", "[Footer]\r\nF3=x\r\n");
  EXPECT_TRUE(OpenIni("Tavrel\\Tavrel.ini", true, false));
  EXPECT_EQ(MService::IniDatei, root + "/tavrel/tavrel.ini");
  EXPECT_EQ(FindeIniEintrag("Footer", "F3", false), "x");
}

TEST_F(IniTest, RefusedNameIsReportedAndNoEarlierFileIsReadInstead) {
  std::string earlier = open("[Footer]\r\nF3=x\r\n");
  CloseIni();
  // The name points outside the installation root, so it is refused and reported, unlike a file
  // that is merely missing.
  EXPECT_FALSE(OpenIni("..\\outside.ini", true, false));
  EXPECT_THAT(procedures(), ElementsAre("OpenIni"));
  // With the name cleared, a later lookup cannot fall back on the file opened before.
  EXPECT_EQ(MService::IniDatei, "");
  EXPECT_EQ(FindeIniEintrag("Footer", "F3", false), "");
}

TEST_F(IniTest, SecondOpenWithoutCloseReadsNothing) {
  std::string path = open("[Footer]\r\nF3=x\r\n");
  // The second open fails and also drops the lines of the first, so nothing can be found until the
  // file is closed and opened again.
  EXPECT_FALSE(OpenIni(path, false, false));
  EXPECT_EQ(MService::IniZeilen, 0);
  EXPECT_TRUE(MService::IniOffen);
  EXPECT_EQ(FindeIniEintrag("Footer", "F3", false), "");
  CloseIni();
  EXPECT_FALSE(MService::IniOffen);
  EXPECT_TRUE(OpenIni(path, false, false));
  EXPECT_EQ(FindeIniEintrag("Footer", "F3", false), "x");
}

TEST_F(IniTest, LinesOfAnEarlierLongerFileAreNeverSearched) {
  open("[A]\r\nx=1\r\n[Footer]\r\nF3=old\r\n");
  CloseIni();
  open("[A]\r\nx=1\r\n");
  EXPECT_EQ(MService::IniTab(4), "F3=old");  // the table is never cleared
  EXPECT_EQ(FindeIniEintrag("Footer", "F3", false), "");
}

// Makes count lines in all: count - 1 numbered entries and then the section header.
std::string numberedLines(int count, const std::string& lastSection) {
  std::string s;
  for (int i = 1; i < count; ++i) s += "k" + std::to_string(i) + "=" + std::to_string(i) + "\r\n";
  return s + lastSection + "\r\n";
}

TEST_F(IniTest, FiveThousandLinesLoadCompletely) {
  // 4998 entries, the header and this last entry make exactly 5000 lines, the full size of the
  // table.
  open(numberedLines(4999, "[Last]") + "here=5000");
  EXPECT_EQ(MService::IniZeilen, 5000);
  EXPECT_EQ(FindeIniEintrag("Last", "here", false), "5000");
  EXPECT_EQ(FindeIniEintrag("Last", "missing", true), "");
  EXPECT_EQ(box->texts.size(), 1u);
}

TEST_F(IniTest, LineFiveThousandAndOneFailsInTheCallersGuard) {
  std::string path = writeFile("Tavrel/Tavrel.ini", numberedLines(5001, "[Last]"));
  // Starts as true so that an unchanged value shows OpenIni was left by an error and did not
  // return false.
  bool result = true;
  {
    Guard g{"UserControl_Show"};
    // The guard catches the error of a step and reports it under its own name, so the caller can
    // continue with the next step.
    g([&] { result = OpenIni(path, false, false); });
    g([&] { FindeIniEintrag("Last", "k1", false); });  // the caller goes on with its next step
  }
  ASSERT_EQ(reporter->reports.size(), 1u);
  // The error passes through OpenIni unreported and appears under the caller's name.
  EXPECT_EQ(reporter->reports[0].procedure, "UserControl_Show");
  EXPECT_EQ(reporter->reports[0].number, 9);
  EXPECT_EQ(reporter->reports[0].description, "Subscript out of range");
  EXPECT_EQ(MService::IniZeilen, 0);
  // After this failure the table counts as empty and closed, unlike after a missing file, where
  // the flag stays set.
  EXPECT_FALSE(MService::IniOffen);
  EXPECT_TRUE(result);  // the assignment never happened
}

TEST_F(IniTest, BooleanIsTrueOnlyForTheWordTrue) {
  open("[S]\r\na=TRUE\r\nb=true\r\nc=True\r\nd=TRUE \r\ne=1\r\nf=yes\r\ng=\r\nh=-1\r\n");
  struct Case {
    const char* entry;
    bool value;
  };
  // Letter case does not matter, but the whole value must be the word: "TRUE " fails because
  // values keep their blanks, and -1 does not count either.
  for (auto [entry, value] : {Case{"a", true}, {"b", true}, {"c", true}, {"d", false}, {"e", false}, {"f", false},
                              {"g", false}, {"h", false}, {"missing", false}}) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(InputIniBoolean("S", entry, false), value);
  }
  EXPECT_EQ(MService::InputIniString("S", "d", false), "TRUE ");
}

// The text helpers on their own: decoding choice and case mapping.
TEST(IniText, DecodesUtf8AsIsAndAnythingElseAsWindows1252) {
  struct Case {
    const char* name;
    std::string bytes, text;
  };
  // A byte-order mark is removed first, then the rest is judged as a whole: one invalid sequence
  // turns all of it into Windows-1252. So a mark followed by the single byte E4 still gives ä.
  for (const auto& c : {Case{"ascii", "abc", "abc"},
                        {"utf-8", "\xC3\xA4", "ä"},
                        {"bom removed", "\xEF\xBB\xBFx", "x"},
                        {"bom removed before cp1252", "\xEF\xBB\xBF\xE4", "ä"},
                        {"lone high byte", "\xE4", "ä"},
                        {"cp1252 specials", "\x80\x8A\x9F", "€ŠŸ"},
                        {"unassigned cp1252 byte", "\x81", "\xC2\x81"},
                        {"overlong utf-8 is cp1252", "\xC0\xAF", "À¯"},
                        {"surrogate is cp1252", "\xED\xA0\x80", "í\xC2\xA0€"},
                        {"truncated utf-8 is cp1252", "a\xC3", "aÃ"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(initext::decode(c.bytes), c.text);
  }
}

TEST(IniText, UpperCaseKeepsByteLengths) {
  // Letters change only into capitals of the same byte length; ß stays as it is, and the final
  // sigma ς becomes Σ.
  EXPECT_EQ(initext::upperCase("äöüß àÿ ąĳ αςω жё abc"), "ÄÖÜß ÀŸ ĄĲ ΑΣΩ ЖЁ ABC");
  EXPECT_EQ(initext::upperCase("\xC3"), "\xC3");  // a cut-off letter passes through
}

}  // namespace
}  // namespace tavrel::testing
