// The audit trail on a disk that fills up and after a crash: an entry is in the file whole or
// not at all, and a reader skips only a torn line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "host/auth/Audit.h"
#include "tests/fakes/ChildExpect.h"
#include "tests/fakes/SmallDisk.h"

using namespace tavrel::host;
namespace fs = std::filesystem;

namespace {

struct Folder {
  fs::path path;
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "tavrel-audit-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~Folder() { fs::remove_all(path); }
};

std::vector<std::string> linesOf(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace

// A full disk: the entry that does not fit is refused and taken back; the ones before and
// after (once there is room again) are whole lines, each one entry.
TEST(AuditOnAFullDisk, AnEntryIsWholeOrNotThereAndTheNextOneStandsAlone) {
  Folder dir;
  int rc = tavrel::test::onSmallDisk(dir.path.string(), 16 * 1024, [&] {
    fs::path file = dir.path / "audit.log";
    {
      std::ofstream filler(dir.path / "filler");
      filler << std::string(4096, 'x');
    }
    AuditLog log(file.string());
    int written = 0;
    std::string faultText;
    // Entries of varying length, so that the disk fills in the middle of one.
    for (int i = 0; i < 400 && faultText.empty(); ++i) {
      log.record("limits", {{"user", "anna"}, {"n", i}, {"pad", std::string(100 + (i * 37) % 90, 'p')}});
      if (log.fault()) faultText = *log.fault();
      else ++written;
    }
    CHILD_EXPECT(!faultText.empty());
    CHILD_EXPECT(faultText.find("No space left on device") != std::string::npos);
    auto lines = linesOf(file);
    CHILD_EXPECT(static_cast<int>(lines.size()) == written);
    CHILD_EXPECT(fs::file_size(file) == 0 || linesOf(file).back().size() > 0);
    std::ifstream raw(file, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(raw)), {});
    CHILD_EXPECT(!all.empty() && all.back() == '\n');
    // Space again: the next entry is a line of its own.
    fs::remove(dir.path / "filler");
    log.record("logout", {{"user", "anna"}});
    CHILD_EXPECT(!log.fault());
    lines = linesOf(file);
    CHILD_EXPECT(static_cast<int>(lines.size()) == written + 1);
    for (const auto& l : lines) CHILD_EXPECT(nlohmann::json::accept(l));
    CHILD_EXPECT(nlohmann::json::parse(lines.back())["event"] == "logout");
    AuditLog again(file.string());
    CHILD_EXPECT(again.recent().back()["event"] == "logout");
    return 0;
  });
  if (rc == tavrel::test::kNoSmallDisk) GTEST_SKIP() << "this system lets no test mount a small tmpfs (no user namespaces)";
  EXPECT_EQ(rc, 0);
}

// A line a crash (or another program) left without its end: the next entry starts a line of its
// own, and a reader loses only the torn one.
TEST(AuditAfterACrash, ATornLineIsSkippedAndTheNextEntryIsNotGluedOnIt) {
  Folder dir;
  fs::path file = dir.path / "audit.log";
  {
    std::ofstream out(file, std::ios::binary);
    out << R"({"event":"login","user":"anna","time":"2026-01-01T00:00:00.000Z"})" << "\n"
        << R"({"event":"limits","user":"anna","new":{"min":1)";
  }
  {
    AuditLog log(file.string());
    ASSERT_EQ(log.recent().size(), 1u);
    log.record("logout", {{"user", "anna"}});
    ASSERT_FALSE(log.fault());
  }
  auto lines = linesOf(file);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_FALSE(nlohmann::json::accept(lines[1]));
  EXPECT_EQ(nlohmann::json::parse(lines[2])["event"], "logout");
  AuditLog again(file.string());
  ASSERT_EQ(again.recent().size(), 2u);
  EXPECT_EQ(again.recent().front()["event"], "login");
  EXPECT_EQ(again.recent().back()["event"], "logout");
}
