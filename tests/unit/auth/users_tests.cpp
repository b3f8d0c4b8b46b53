// Users and the audit trail on disk.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/auth/Audit.h"
#include "host/auth/Users.h"

using namespace tavrel::host;
namespace fs = std::filesystem;

namespace {

class TempDir {
 public:
  TempDir() : m_path(fs::temp_directory_path() / ("tavrel-users-" + randomHex(6))) { fs::create_directories(m_path); }
  ~TempDir() { fs::remove_all(m_path); }
  std::string file(const std::string& name) const { return (m_path / name).string(); }

 private:
  fs::path m_path;
};

}  // namespace

TEST(Users, AddVerifyRemoveAndReload) {
  TempDir dir;
  std::string file = dir.file("Host/users.json");
  {
    UserStore store(file);
    store.load();
    EXPECT_TRUE(store.users().empty());
    store.add("anna", 3, "correct horse");
    store.add("service", 5, "battery staple");
  }
  UserStore store(file);
  store.load();
  ASSERT_EQ(store.users().size(), 2u);
  auto anna = store.find("anna");
  ASSERT_TRUE(anna);
  EXPECT_EQ(anna->level, 3);
  EXPECT_EQ(anna->hash.find("correct"), std::string::npos) << "no password in clear";
  EXPECT_TRUE(UserStore::verify(*anna, "correct horse"));
  EXPECT_FALSE(UserStore::verify(*anna, "correct horse "));
  EXPECT_FALSE(UserStore::verify(*anna, ""));

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  store.add("anna", 1, "another password");  // replaces
  EXPECT_EQ(store.find("anna")->level, 1);
  EXPECT_FALSE(UserStore::verify(*store.find("anna"), "correct horse"));
  EXPECT_TRUE(store.remove("anna"));
  EXPECT_FALSE(store.remove("anna"));
  UserStore again(file);
  again.load();
  EXPECT_FALSE(again.find("anna"));
  EXPECT_TRUE(again.find("service"));
}

TEST(Users, RefusesBadInput) {
  TempDir dir;
  UserStore store(dir.file("users.json"));
  struct Case {
    const char* name;
    int level;
    const char* password;
  };
  const Case cases[] = {
      {"", 1, "long enough"},        {"a b", 1, "long enough"}, {"x\"y", 1, "long enough"},
      {"ok", -1, "long enough"},     {"ok", 6, "long enough"},  {"ok", 1, "short"},
      {"../../etc/passwd", 1, "long enough"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "/" + std::to_string(c.level));
    EXPECT_THROW(store.add(c.name, c.level, c.password), UserError);
  }
  EXPECT_TRUE(store.users().empty());
  EXPECT_FALSE(store.exists());
}

TEST(Users, DamagedFileIsAnErrorNotAnEmptyStore) {
  TempDir dir;
  std::string file = dir.file("users.json");
  for (const char* content : {"{", "{\"users\": 3}", "{\"users\": [{\"name\": \"a\"}]}",
                              "{\"users\": [{\"name\": \"a\", \"level\": 9, \"hash\": \"x\"}]}"}) {
    SCOPED_TRACE(content);
    std::ofstream(file) << content;
    UserStore store(file);
    EXPECT_THROW(store.load(), UserError);
  }
}

TEST(Users, RandomPasswordsDiffer) {
  auto a = randomPassword(), b = randomPassword();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);
  for (char c : a) EXPECT_EQ(std::string("0O1lI").find(c), std::string::npos);
}

TEST(Users, InstallationSecretIsMadeOnceAndKept) {
  TempDir dir;
  std::string file = dir.file("Host/secret");
  std::string first = installationSecret(file);
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(installationSecret(file), first);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Audit, AppendsJsonLinesAndShowsThemAfterARestart) {
  TempDir dir;
  std::string file = dir.file("Host/audit.log");
  {
    AuditLog log(file);
    auto e = log.record("login", {{"user", "anna"}, {"level", 3}});
    EXPECT_EQ(e["event"], "login");
    EXPECT_TRUE(e.contains("time"));
    log.record("set-points", {{"zone", 2}, {"old", {1, 2}}, {"new", {3, 4}}, {"note", "<b>\n\"x\""}});
  }
  std::ifstream in(file);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  }
  EXPECT_EQ(lines, 2);
  AuditLog again(file);
  ASSERT_EQ(again.recent().size(), 2u);
  EXPECT_EQ(again.recent().back()["note"], "<b>\n\"x\"");
}
