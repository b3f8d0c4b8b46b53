// The installation's variables file: its value rules and its errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/sim/Variables.h"

using namespace tavrel;

namespace {

// Passes JSON text, or a file holding it, to the loader and reads the declared variables back from
// a ProcessImage. A plain JSON value gets its type from its form and size, while an object with
// type and value names the type itself. Errors arrive as exceptions that name the source and the
// variable, and they must leave the image without new entries.
TEST(InstallationVariables, ValuesKeepTheirTypes) {
  ProcessImage image;
  // A whole number becomes an Integer if it fits 16 bits, as 1280 does; 70000 is above 32767 and
  // becomes a Long. The object form overrides this, so the 5 under "long" is a Long.
  declareInstallationVariablesFromText(image, R"({"variables": {
      "i": 1280, "l": 70000, "d": 200.0, "b": false, "s": "EX1", "n": null,
      "a": [200.0, 10, "x"],
      "single": {"type": "Single", "value": 1.5},
      "long": {"type": "Long", "value": 5},
      "empty": {"type": "Empty", "value": null}}})", "test");
  EXPECT_EQ(image.read("i"), Variant(int16_t{1280}));
  EXPECT_EQ(image.read("l"), Variant::ofLong(70000));
  EXPECT_EQ(image.read("d"), Variant(200.0));
  EXPECT_EQ(image.read("b"), Variant(false));
  EXPECT_EQ(image.read("s"), Variant("EX1"));
  EXPECT_TRUE(image.read("n").isNull());
  EXPECT_EQ(image.read("a"), Variant(std::vector<Variant>{200.0, int16_t{10}, "x"}));
  EXPECT_EQ(image.read("single"), Variant(1.5f));
  EXPECT_EQ(image.read("long"), Variant::ofLong(5));
  EXPECT_TRUE(image.read("empty").isEmpty());
}

TEST(InstallationVariables, BadContentNamesTheProblemAndDeclaresNothing) {
  struct Case {
    const char* name;
    const char* content;
    const char* expected;  // part of the message
  };
  // 40000 is too large for a 16-bit Integer, and 1000000000000 even for a 32-bit Long. Array
  // elements count from 0 in the message, so 'x'[1] is the second one.
  const Case cases[] = {
      {"not json", "{\"variables\": {", "no valid JSON"},
      {"no variables object", "{\"vars\": {}}", "needs an object \"variables\""},
      {"variables not an object", "{\"variables\": []}", "needs an object \"variables\""},
      {"unknown type", R"({"variables": {"ok": 1, "x": {"type": "Currency", "value": 1}}})", "'x': unknown type"},
      {"integer overflow", R"({"variables": {"ok": 1, "x": {"type": "Integer", "value": 40000}}})", "'x'"},
      {"fraction as integer", R"({"variables": {"ok": 1, "x": {"type": "Integer", "value": 1.5}}})", "'x'"},
      {"object without value", R"({"variables": {"ok": 1, "x": {"type": "Integer"}}})", "'x'"},
      {"too large", R"({"variables": {"ok": 1, "x": 1000000000000}})", "'x'"},
      {"bad element", R"({"variables": {"ok": 1, "x": [1, {"type": "Boolean", "value": 1}]}})", "'x'[1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessImage image;
    try {
      declareInstallationVariablesFromText(image, c.content, "vars.json");
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      std::string what = e.what();
      EXPECT_NE(what.find("vars.json"), std::string::npos) << what;
      EXPECT_NE(what.find(c.expected), std::string::npos) << what;
    }
    // Where "ok" is present it is valid and stands before the bad entry, so finding it here would
    // mean the loader declared variables before checking them all.
    EXPECT_FALSE(image.has("ok"));
  }
}

TEST(InstallationVariables, MissingFileIsAClearError) {
  ProcessImage image;
  auto dir = std::filesystem::temp_directory_path() / "tavrel_vars_missing";
  try {
    declareInstallationVariables(image, (dir / "nope.json").string());
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("nope.json' cannot be opened"), std::string::npos) << e.what();
  }
}

TEST(InstallationVariables, FileIsRead) {
  // The process id keeps test runs going on at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("tavrel_vars_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is closed at the end of this statement, so the content is on disk before
  // the loader opens the file.
  std::ofstream(dir / "v.json") << R"({"variables": {"parameter<.aufloesung>": 1024}})";
  ProcessImage image;
  declareInstallationVariables(image, (dir / "v.json").string());
  EXPECT_EQ(image.read("parameter<.aufloesung>"), Variant(int16_t{1024}));
  std::filesystem::remove_all(dir);
}

}  // namespace
