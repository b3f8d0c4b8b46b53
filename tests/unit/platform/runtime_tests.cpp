// The process image, the text store and the process-wide services.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "platform/basic/Convert.h"
#include "platform/system/Services.h"

namespace tavrel {
namespace {

using testing::errorOf;
using testing::TempDir;

// Checks how names, texts and services are found at run time. A process image answers a name from
// its own values or, while a local scope is set, passes client-local names to that screen's image,
// which can fall back to defaults. The text store turns files of key=value lines into one table
// per language and looks keys up in the current or a named one. The service accessors hand out
// process-wide objects, so those tests reset them on both sides. Where a call should raise,
// errorOf catches the error and returns it for inspection.
TEST(ProcessImage, ReadsAndWritesDeclaredVariablesKeepingTheType) {
  ProcessImage image;
  image.declare("parameter<.aufloesung>", Variant(int16_t{1280}));
  EXPECT_EQ(image.read("parameter<.aufloesung>"), Variant(int16_t{1280}));
  // The variable was declared with an int16_t and now takes a double. The type follows the last
  // write, so the fraction of 800.5 survives instead of being rounded into the declared type.
  image.write("parameter<.aufloesung>", Variant(800.5));
  EXPECT_EQ(image.read("parameter<.aufloesung>"), Variant(800.5));
  Variant zone(std::vector<Variant>{Variant(int16_t{1}), Variant("x")});
  image.write("parameter<.aufloesung>", zone);
  EXPECT_EQ(image.read("parameter<.aufloesung>"), zone);
}

TEST(ProcessImage, UndeclaredNamesRaiseAndAreNotCreated) {
  ProcessImage image;
  int writes = 0;
  // The hook may run only for a write that went through; the count must still be 0 after the
  // refused one below.
  image.onWrite = [&](const std::string&, const Variant&) { ++writes; };
  auto r = errorOf([&] { image.read("parameter<.maschinenanzahl>"); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Number(), kUnknownVariable);
  EXPECT_NE(r->Description().find("parameter<.maschinenanzahl>"), std::string::npos);
  auto w = errorOf([&] { image.write("Ch-1.intern<.ocxname>", Variant("Tavrel")); });
  ASSERT_TRUE(w);
  EXPECT_NE(w->Description().find("Ch-1.intern<.ocxname>"), std::string::npos);
  // The refused write must leave no entry behind, or a mistyped name would become a valid variable
  // from its first use on.
  EXPECT_FALSE(image.has("Ch-1.intern<.ocxname>"));
  EXPECT_EQ(writes, 0);
}

TEST(ProcessImage, ReportsEachSuccessfulWrite) {
  ProcessImage image;
  image.declare("a", Variant(int16_t{0}));
  std::vector<std::pair<std::string, Variant>> seen;
  image.onWrite = [&](const std::string& n, const Variant& v) { seen.emplace_back(n, v); };
  image.write("a", Variant(int16_t{5}));
  // The same value again on purpose: the hook reports writes, not changes, so two entries are
  // expected.
  image.write("a", Variant(int16_t{5}));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].first, "a");
  EXPECT_EQ(seen[1].second, Variant(int16_t{5}));
}

TEST(ProcessImage, ClientLocalNamesLiveInTheScreensScope) {
  ProcessImage shared, screen1, screen2;
  shared.declare("parameter<.aufloesung>", Variant(int16_t{1280}));
  shared.declare("Ch-1.intern<.passwort>", Variant(int16_t{0}));
  screen1.declare("Ch-1.intern<.passwort>", Variant(int16_t{1}));
  screen2.declare("Ch-1.intern<.passwort>", Variant(int16_t{5}));

  EXPECT_EQ(shared.read("Ch-1.intern<.passwort>"), Variant(int16_t{0}));
  // From here on callers keep talking to the shared image, and it passes client-local names on to
  // screen1. The scope is a plain pointer to an image owned elsewhere, which has to stay alive
  // while it is set.
  shared.setLocalScope(&screen1);
  EXPECT_EQ(shared.read("Ch-1.intern<.passwort>"), Variant(int16_t{1}));
  shared.write("Ch-1.intern<.passwort>", Variant(int16_t{3}));
  EXPECT_EQ(screen1.read("Ch-1.intern<.passwort>"), Variant(int16_t{3}));
  // Names of the machine stay shared whatever screen is current.
  shared.write("parameter<.aufloesung>", Variant(int16_t{800}));
  shared.setLocalScope(&screen2);
  EXPECT_EQ(shared.read("Ch-1.intern<.passwort>"), Variant(int16_t{5}));
  EXPECT_EQ(shared.read("parameter<.aufloesung>"), Variant(int16_t{800}));
  // A client-local name the screen lacks is unknown, even when the shared image has one.
  EXPECT_TRUE(errorOf([&] { shared.read("Ch-1.param_client<.arabisch>"); }));
  shared.setLocalScope(nullptr);
  // Still 0, although 3 was written under this name through the shared image: that write went to
  // screen1 alone.
  EXPECT_EQ(shared.read("Ch-1.intern<.passwort>"), Variant(int16_t{0}));
}

// Each station holds only what it wrote; everything else it reads from the installation.
TEST(ProcessImage, AScreenWithDefaultsHoldsOnlyWhatItWrote) {
  ProcessImage installation, station1, station2;
  installation.declare("Ch-1.intern<.ocxname>", Variant(""));
  installation.declare("Ch-1.intern_v<.i1_01>", Variant(0.0));
  installation.declare("parameter<.aufloesung>", Variant(int16_t{1280}));
  // The two links run in opposite directions: the scope leads from the installation to the
  // station, the defaults lead back. A read of an unwritten name goes both ways and must end at
  // the installation's own value, since following the scope again would only return to the
  // station.
  station1.setDefaults(&installation);
  station2.setDefaults(&installation);
  std::vector<std::string> written;
  installation.onWrite = [&](const std::string& n, const Variant&) { written.push_back(n); };

  installation.setLocalScope(&station1);
  EXPECT_EQ(installation.read("Ch-1.intern<.ocxname>"), Variant("")) << "unwritten: the installation's";
  // has() looks through to the defaults, while variables() lists just what the station itself
  // holds.
  EXPECT_TRUE(station1.has("Ch-1.intern_v<.i1_01>"));
  EXPECT_TRUE(station1.variables().empty());
  installation.write("Ch-1.intern<.ocxname>", Variant("Tavrel"));
  EXPECT_EQ(installation.read("Ch-1.intern<.ocxname>"), Variant("Tavrel"));
  EXPECT_EQ(station1.variables().size(), 1u);

  installation.setLocalScope(&station2);
  EXPECT_EQ(installation.read("Ch-1.intern<.ocxname>"), Variant("")) << "another station's write is not seen";
  // The default is the double 0.0, the write an int16_t 7. The station's copy takes the written
  // type and the default keeps its own, as the read under station1 shows next.
  installation.write("Ch-1.intern_v<.i1_01>", Variant(int16_t{7}));
  EXPECT_EQ(installation.read("Ch-1.intern_v<.i1_01>"), Variant(int16_t{7})) << "the type as written";
  installation.setLocalScope(&station1);
  EXPECT_EQ(installation.read("Ch-1.intern_v<.i1_01>"), Variant(0.0));
  EXPECT_EQ(installation.read("Ch-1.intern<.ocxname>"), Variant("Tavrel"));

  // The installation itself is never written by a station; its values stay the defaults.
  installation.setLocalScope(nullptr);
  EXPECT_EQ(installation.read("Ch-1.intern<.ocxname>"), Variant(""));
  EXPECT_EQ(installation.read("Ch-1.intern_v<.i1_01>"), Variant(0.0));
  // The hook sits on the installation, yet it saw both writes that landed in a station, in the
  // order they were made.
  EXPECT_EQ(written, (std::vector<std::string>{"Ch-1.intern<.ocxname>", "Ch-1.intern_v<.i1_01>"}));

  // A name neither holds is unknown, and a write of it creates it nowhere.
  installation.setLocalScope(&station1);
  // The two names take different routes: the first is client-local and is looked up by way of
  // station1, the second belongs to the machine and stays with the installation. Both must fail
  // alike.
  for (const char* name : {"Ch-1.intern<.fehlt>", "parameter<.fehlt>"}) {
    SCOPED_TRACE(name);
    auto r = errorOf([&] { installation.read(name); });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Number(), kUnknownVariable);
    EXPECT_NE(r->Description().find(name), std::string::npos);
    EXPECT_TRUE(errorOf([&] { installation.write(name, Variant(int16_t{1})); }));
    EXPECT_FALSE(station1.has(name));
    EXPECT_FALSE(installation.has(name));
  }
  EXPECT_EQ(written.size(), 2u);
}

TEST(ProcessImage, AScreenReadsTheInstallationsValueUntilItWritesItsOwn) {
  ProcessImage installation, station;
  installation.declare("Ch-1.intern<.passwort>", Variant(int16_t{0}));
  station.setDefaults(&installation);
  installation.setLocalScope(&station);
  installation.write("Ch-1.intern<.passwort>", Variant(int16_t{6}));
  EXPECT_EQ(installation.read("Ch-1.intern<.passwort>"), Variant(int16_t{6}));
  EXPECT_EQ(station.variables().size(), 1u);
  // Changed while unwritten by the station, the installation's value is what it reads.
  installation.setLocalScope(nullptr);
  ProcessImage fresh;
  fresh.setDefaults(&installation);
  // No scope is set, so this write changes the installation itself. It comes after setDefaults, so
  // reading 1 below shows that defaults are looked up at each read and not copied when the link is
  // made.
  installation.write("Ch-1.intern<.passwort>", Variant(int16_t{1}));
  installation.setLocalScope(&fresh);
  EXPECT_EQ(installation.read("Ch-1.intern<.passwort>"), Variant(int16_t{1}));
}

TEST(TextStore, ParsesItsFileFormat) {
  TextStore store;
  store.loadLanguage("de",
                     "\xEF\xBB\xBF@name=Deutsch\r\n"
                     "# Kommentar=kein Text\r\n"
                     "\r\n"
                     "Tavrel.10=Ein\r\n"
                     "Tavrel.M1.20=Extruder Seite 3\r\n"
                     "  Standard.15000 =Soll = Ist  \n"
                     "ohne Gleichheitszeichen\n"
                     "=leerer Schlüssel\n"
                     "Tavrel.11=");
  // The three bytes of the UTF-8 byte order mark have to be skipped; otherwise the first line
  // would not start with '@' and the name would be missed.
  EXPECT_EQ(store.displayName("de"), "Deutsch");
  EXPECT_FALSE(store.rightToLeft("de"));
  EXPECT_EQ(store.lookup("Tavrel.10"), "Ein");
  EXPECT_EQ(store.lookup("Tavrel.M1.20"), "Extruder Seite 3");
  // The line is split at its first '=' only. Blanks around the key are dropped, but the value
  // keeps its second '=' and its trailing blanks; just the line end is cut off.
  EXPECT_EQ(store.lookup("Standard.15000"), "Soll = Ist  ");
  EXPECT_EQ(store.lookup("Tavrel.11"), "");
  EXPECT_FALSE(store.lookup("# Kommentar"));
  EXPECT_FALSE(store.lookup("ohne Gleichheitszeichen"));
  EXPECT_FALSE(store.lookup("Tavrel.99"));
  // Lines starting with '@' describe the language and do not become texts.
  EXPECT_FALSE(store.lookup("@name"));

  // Loading a language again replaces its texts.
  store.loadLanguage("de", "Tavrel.10=An\n");
  EXPECT_EQ(store.lookup("Tavrel.10"), "An");
  EXPECT_FALSE(store.lookup("Tavrel.M1.20"));
  // The second content has no @name line, so the old name is gone too and the language code stands
  // in for it.
  EXPECT_EQ(store.displayName("de"), "de");
}

TEST(TextStore, LoadsEveryLanguageOfAFolder) {
  TempDir dir;
  dir.write("Texte/de.txt", "@name=Deutsch\nTavrel.10=Ein\n");
  dir.write("Texte/en.txt", "@name=English\nTavrel.10=On\n");
  dir.write("Texte/ar.txt", "@name=العربية\n@rtl=1\nTavrel.10=تشغيل\n");
  dir.write("Texte/liesmich.md", "Tavrel.10=nein\n");
  TextStore store;
  // Three and not four: liesmich.md holds a well-formed line but is not a .txt file.
  EXPECT_EQ(store.loadFolder((dir.path() / "Texte").string()), 3);
  EXPECT_EQ(store.languages(), (std::vector<std::string>{"ar", "de", "en"}));
  EXPECT_EQ(store.language(), "de");
  EXPECT_EQ(store.lookup("Tavrel.10"), "Ein");
  store.setLanguage("ar");
  EXPECT_EQ(store.lookup("Tavrel.10"), "تشغيل");
  EXPECT_TRUE(store.rightToLeft("ar"));
  EXPECT_EQ(store.displayName("ar"), "العربية");
  EXPECT_EQ(store.lookup("en", "Tavrel.10"), "On");
  EXPECT_FALSE(store.lookup("fr", "Tavrel.10"));
  store.setLanguage("fr");
  // A language that was not loaded can be made current, and lookups then find nothing; they do not
  // fall back to "de".
  EXPECT_FALSE(store.lookup("Tavrel.10"));
  EXPECT_EQ(store.displayName("fr"), "fr");
}

TEST(TextStore, OddInputNeverFails) {
  TextStore store;
  EXPECT_EQ(store.loadFolder("/nonexistent/tavrel/texte"), 0);
  // The explicit length 9 keeps the NUL byte and what follows it; built from the literal alone,
  // the string would end after "a=".
  const std::string odd[] = {"", "=", "\r", "\xEF\xBB\xBF", "@rtl", "@rtl=\n@name=", std::string("a=\0b\n\xff\xfe=\x80", 9),
                             "\n\n\n=\n", std::string(100000, '=')};
  // Each load replaces the one before, so "xx" ends up with the last content only, the row of '='
  // signs. That is why "a" is not found until odd[6] is loaded again.
  for (const auto& content : odd) store.loadLanguage("xx", content);
  EXPECT_FALSE(store.lookup("xx", "a"));
  store.loadLanguage("xx", odd[6]);
  EXPECT_EQ(store.lookup("xx", "a"), std::string("\0b", 2));
  store.clear();
  EXPECT_TRUE(store.languages().empty());
  EXPECT_EQ(store.language(), "");
}

// The services outlive a single test, so they are reset before each one, against leftovers from
// elsewhere, and after it, so that a replaced service does not reach the next test.
class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override { resetServices(); }
  void TearDown() override { resetServices(); }
};

TEST_F(ServicesTest, DefaultsAreCreatedOnFirstUseAndShared) {
  ASSERT_NE(processImage(), nullptr);
  // With the defaults in place both accessors lead to one object, so a variable declared through
  // one can be read through the other.
  EXPECT_EQ(processImage(), &variables());
  processImage()->declare("x", Variant(int16_t{1}));
  EXPECT_EQ(variables().read("x"), Variant(int16_t{1}));
  EXPECT_EQ(&textStore(), &textStore());
  EXPECT_NE(dynamic_cast<InstallTree*>(&pathService()), nullptr);
  EXPECT_NE(dynamic_cast<FilePictureLoader*>(&pictureLoader()), nullptr);
  EXPECT_NE(dynamic_cast<RecordingMessageBox*>(&messageBox()), nullptr);
  resetServices();
  // After a reset the next use creates a new image; the "x" declared above went with the old one.
  EXPECT_FALSE(processImage()->has("x"));
}

TEST_F(ServicesTest, InstalledServicesReplaceTheDefaults) {
  struct Constant : VariableService {
    Variant read(const std::string&) override { return Variant(int16_t{7}); }
    int16_t write(const std::string&, const Variant&) override { return 0; }
  };
  setVariables(std::make_shared<Constant>());
  // processImage() gives the variable service only if it is a ProcessImage. With another kind
  // installed it returns null, so callers have to check before using it.
  EXPECT_EQ(processImage(), nullptr);
  EXPECT_EQ(variables().read("anything"), Variant(int16_t{7}));
  // The test keeps its own shared pointer to the box, which lets it read the recorded texts after
  // showing a message through messageBox().
  auto box = std::make_shared<RecordingMessageBox>();
  setMessageBox(box);
  messageBox().show("File 'x' not found");
  EXPECT_EQ(box->texts, std::vector<std::string>{"File 'x' not found"});
}

TEST_F(ServicesTest, ModuleFileNameFromTheSystemOrTheOverride) {
  // Any address inside a module identifies it. resetServices is part of the platform library, so
  // the system names that library's file and not the test program.
  std::string own = moduleFileName(reinterpret_cast<const void*>(&resetServices));
  EXPECT_NE(own.find("libtavrel_platform.so"), std::string::npos) << own;
  setModuleFileNameOverride("/opt/tavrel/Tavrel.so");
  // The override wins even for an address the system has just resolved to another file.
  EXPECT_EQ(moduleFileName(reinterpret_cast<const void*>(&resetServices)), "/opt/tavrel/Tavrel.so");
  setModuleFileNameOverride("");
  EXPECT_EQ(moduleFileName(reinterpret_cast<const void*>(&resetServices)), own);
}

}  // namespace
}  // namespace tavrel
