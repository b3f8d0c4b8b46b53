// The path service: letter case per component, both separators, refused names.
#include <gtest/gtest.h>

#include <cstdlib>

#include "TestSupport.h"
#include "platform/system/Services.h"

namespace tavrel {
namespace {

using testing::errorOf;
using testing::TempDir;

// Builds a small installation on disk and resolves names against it. The folders Doppelt and
// doppelt differ in case only, so the tests need a file system that tells them apart.
class InstallTreeTest : public ::testing::Test {
 protected:
  InstallTreeTest() : tree(dir.str()) {
    dir.write("Standard/F_Exit_1280.gif", "x");
    dir.write("Standard/Übersicht.gif", "x");
    dir.write("Tavrel/Tavrel.ini", "x");
    dir.write("Tavrel/Bilder/Zone_800.gif", "x");
    dir.write("Doppelt/a.txt", "x");
    dir.write("doppelt/b.txt", "x");
  }
  std::string under(const std::string& rel) const { return (dir.path() / rel).string(); }

  // The folder must be declared before the tree, since members are initialised in this order and
  // the tree takes its root from it.
  TempDir dir;
  InstallTree tree;
};

TEST_F(InstallTreeTest, MatchesEachComponentIgnoringLetterCase) {
  // Left is the name as a program would give it, right the path expected below the root. Take
  // "TAVREL\bilder\zone_800.gif": each part is matched in its own folder and replaced by the
  // spelling on disk, giving "Tavrel/Bilder/Zone_800.gif". Doubled and trailing separators vanish.
  const std::pair<const char*, const char*> cases[] = {
      {"Standard\\F_Exit_1280.gif", "Standard/F_Exit_1280.gif"},
      {"standard\\f_exit_1280.GIF", "Standard/F_Exit_1280.gif"},
      {"STANDARD/F_Exit_1280.gif", "Standard/F_Exit_1280.gif"},
      {"Standard\\\\F_Exit_1280.gif", "Standard/F_Exit_1280.gif"},
      {"standard\\übersicht.GIF", "Standard/Übersicht.gif"},
      {"tavrel\\TAVREL.INI", "Tavrel/Tavrel.ini"},
      {"TAVREL\\bilder\\zone_800.gif", "Tavrel/Bilder/Zone_800.gif"},
      {"Standard\\", "Standard"},
      // The exact name wins over one that differs in case only.
      {"doppelt\\b.txt", "doppelt/b.txt"},
      {"Doppelt\\a.txt", "Doppelt/a.txt"},
      // Names that do not exist keep the form given below the last match.
      {"standard\\Fehlt.gif", "Standard/Fehlt.gif"},
      {"Neu\\Sub\\Datei.txt", "Neu/Sub/Datei.txt"},
      {"a..b\\...", "a..b/..."},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(tree.resolve(in), under(out));
  }
}

// Parent and current folder parts are refused even where the result would stay inside, as are
// absolute paths, drive letters and names with nothing in them.
TEST_F(InstallTreeTest, RefusesNamesThatCouldLeaveTheRoot) {
  // Strings instead of character pointers, because one name contains a null character. Its length
  // of 10 is given so that the part behind the null is kept.
  const std::string cases[] = {
      "..\\x", "Tavrel\\..\\..\\etc\\passwd", "/etc/passwd", "\\etc\\passwd", "C:\\x", "c:x",
      "\\\\server\\share\\x", ".\\Tavrel\\Tavrel.ini", "Tavrel\\.", "Tavrel/../../x", "..", "",
      std::string("Tavrel\\a\0b", 10), "\\", "/",
  };
  for (const auto& in : cases) {
    SCOPED_TRACE("'" + in + "'");
    auto e = errorOf([&] { tree.resolve(in); });
    // Stops here if nothing was raised, since the next lines read the error.
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->Number(), 52);
    EXPECT_NE(e->Description().find("Bad file name"), std::string::npos);
  }
}

// Combines ten pieces in three places with two separators, 2000 names in all. A name may be
// refused or resolved, but a resolved one must lie below the root.
TEST_F(InstallTreeTest, NothingOutsideTheRootIsEverReturned) {
  const std::string pieces[] = {"..", ".", "Standard", "etc", "", "C:", "x.gif", "...", "~", "%2e%2e"};
  const std::string seps[] = {"\\", "/"};
  // The closing slash keeps a neighbouring folder whose name merely begins like the root from
  // passing.
  const std::string root = dir.str() + "/";
  for (const auto& a : pieces)
    for (const auto& b : pieces)
      for (const auto& c : pieces)
        for (const auto& s : seps) {
          std::string name = a + s + b + s + c;
          try {
            std::string full = tree.resolve(name);
            SCOPED_TRACE(name + " -> " + full);
            EXPECT_EQ(full.rfind(root, 0), 0u);
            // Checked again with dot parts worked out, because a path can begin with the root and
            // still climb out of it further on.
            EXPECT_EQ(std::filesystem::path(full).lexically_normal().string().rfind(root, 0), 0u);
          } catch (const RuntimeError&) {
          }
        }
}

// The permission is a number in the Visual Basic manner: -1 for true and 0 for false. It is
// granted by default and can be withdrawn later or at construction.
TEST(InstallTree, OperatingPermission) {
  InstallTree permitted(".");
  EXPECT_EQ(permitted.operatingPermission(), -1);
  permitted.setPermission(false);
  EXPECT_EQ(permitted.operatingPermission(), 0);
  EXPECT_EQ(InstallTree(".", false).operatingPermission(), 0);
}

TEST(PathServiceDefault, RootFromTheEnvironment) {
  TempDir dir;
  dir.write("Tavrel/Tavrel.ini", "");
  ::setenv("TAVREL_INSTALL", dir.str().c_str(), 1);
  // The variable is set first and the services are reset after it, so the path service used next
  // takes its root from the environment.
  resetServices();
  EXPECT_EQ(pathService().resolve("tavrel\\tavrel.ini"), dir.str() + "/Tavrel/Tavrel.ini");
  ::unsetenv("TAVREL_INSTALL");
  // Reset once more after the variable is removed, so that later tests do not keep a root in a
  // folder that is about to be deleted.
  resetServices();
}

}  // namespace
}  // namespace tavrel
