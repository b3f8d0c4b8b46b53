// Users and the audit trail on disk.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "host/auth/Audit.h"
#include "host/auth/Users.h"

using namespace tavrel::host;
namespace fs = std::filesystem;

namespace {

// Exercises UserStore, writePrivateFile, installationSecret and AuditLog on real files, inside a
// temporary folder that lives as long as its TempDir. Stores and logs are opened again, or two are
// held on one path, so that the checks see what reached the disk and not just what one object
// remembers. Damaged files, a failing rename and a full device cover the error paths. One test
// starts the host program itself many times in parallel to show that no user gets lost between
// processes.
class TempDir {
 public:
  // The random suffix keeps test processes that run side by side out of each other's folders.
  TempDir() : m_path(fs::temp_directory_path() / ("tavrel-users-" + randomHex(6))) { fs::create_directories(m_path); }
  ~TempDir() { fs::remove_all(m_path); }
  std::string file(const std::string& name) const { return (m_path / name).string(); }

 private:
  fs::path m_path;
};

}  // namespace

TEST(Users, AddVerifyRemoveAndReload) {
  TempDir dir;
  // The Host folder does not exist yet: load takes the missing file as an empty store, and the
  // first add has to create folder and file.
  std::string file = dir.file("Host/users.json");
  {
    // This store ends with the block, so what the next one finds can only have come from the file.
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
  // A trailing blank counts: the password is compared as typed, not trimmed.
  EXPECT_FALSE(UserStore::verify(*anna, "correct horse "));
  EXPECT_FALSE(UserStore::verify(*anna, ""));

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode; what is left must be read and write for the
  // owner alone, since the file holds password hashes.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  store.add("anna", 1, "another password");  // replaces
  EXPECT_EQ(store.find("anna")->level, 1);
  EXPECT_FALSE(UserStore::verify(*store.find("anna"), "correct horse"));
  EXPECT_TRUE(store.remove("anna"));
  // The second remove finds nobody and says so by its result, without throwing.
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
  // Each row breaks one rule: a name that is empty or holds a blank, a quote or path characters, a
  // level just outside the range (-1, and 6 where 5 was accepted above), or a password of five
  // characters.
  const Case cases[] = {
      {"", 1, "long enough"},        {"a b", 1, "long enough"}, {"x\"y", 1, "long enough"},
      {"ok", -1, "long enough"},     {"ok", 6, "long enough"},  {"ok", 1, "short"},
      {"../../etc/passwd", 1, "long enough"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "/" + std::to_string(c.level));
    EXPECT_THROW(store.add(c.name, c.level, c.password), UserError);
  }
  // A refused add must stop before it changes anything: no user in memory, and no file created on
  // the way.
  EXPECT_TRUE(store.users().empty());
  EXPECT_FALSE(store.exists());
}

TEST(Users, DamagedFileIsAnErrorNotAnEmptyStore) {
  TempDir dir;
  std::string file = dir.file("users.json");
  // In order: JSON cut short, a list that is a number, an entry without level and hash, and a
  // level out of range. Taken as an empty store, such a file would make the accounts vanish
  // without a word.
  for (const char* content : {"{", "{\"users\": 3}", "{\"users\": [{\"name\": \"a\"}]}",
                              "{\"users\": [{\"name\": \"a\", \"level\": 9, \"hash\": \"x\"}]}"}) {
    SCOPED_TRACE(content);
    // The unnamed stream is closed at the end of this statement, so the whole content is written
    // before load opens the file.
    std::ofstream(file) << content;
    UserStore store(file);
    EXPECT_THROW(store.load(), UserError);
  }
}

// Forms that look harmless are damaged files too, and every message names the file and the
// place without repeating what the file holds.
TEST(Users, DamagedFormsAreNamedWithoutEchoingTheFile) {
  TempDir dir;
  std::string file = dir.file("users.json");
  // A real hash keeps the row with the doubled name valid in all other respects, so the duplicate
  // is what gets reported.
  const std::string hash = UserStore::hash("long enough");
  struct Case {
    // told is only a part of the expected message; the file name in front of it is checked
    // separately.
    std::string content, told;
  };
  const Case cases[] = {
      {R"({"users":{}})", "\"users\" is not a list"},
      {R"({"users":null})", "\"users\" is not a list"},
      {R"({"users":[{"name":"a","level":1,"hash":")" + hash + R"("},{"name":"a","level":2,"hash":")" + hash + R"("}]})",
       "user 'a' is listed twice"},
      {R"({"users":[{"name":"anna","level":1,"hash":"$argon2id$broken"}]})", "user 'anna': the password hash cannot be read"},
      {R"({"users":[{"name":"an\u0000na","level":1,"hash":"x"}]})", "user 1: the name is not"},
      {"{\"users\": [\n  {\"name\": \"a\", \"level\": 1, \"hash\": \"secret\xFF\xFEpart\"}]}", "line 2, column"},
      {"{\"users\": [] secret-bytes", "not valid JSON at line 1, column"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.told);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    UserStore store(file);
    try {
      store.load();
      // Reached only when load did not throw. It records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << "loaded a damaged file";
    } catch (const UserError& e) {
      std::string what = e.what();
      EXPECT_NE(what.find(file + ": "), std::string::npos) << what;
      EXPECT_NE(what.find(c.told), std::string::npos) << what;
      // Two of the contents hold the word "secret" near the damage, where a parser's own message
      // would be likely to quote it.
      EXPECT_EQ(what.find("secret"), std::string::npos) << what;
      // A raw 0xFF would make the message invalid UTF-8, and nlohmann::json by default throws when
      // it has to dump such a string.
      EXPECT_EQ(what.find('\xFF'), std::string::npos) << what;
    }
  }
}

// Another process's changes reach a store that loaded before them.
TEST(Users, RefreshSeesChangesOfAnotherWriter) {
  TempDir dir;
  std::string file = dir.file("Host/users.json");
  // Two stores on one path stand in for two processes: host keeps its loaded users, command
  // changes the file behind its back.
  UserStore host(file), command(file);
  host.load();
  // refresh tells whether it took over a change. With no file written yet there is none, and a
  // second call after a change was taken is false again.
  EXPECT_FALSE(host.refresh());
  command.add("anna", 3, "first password");
  EXPECT_TRUE(host.refresh());
  ASSERT_TRUE(host.find("anna"));
  EXPECT_FALSE(host.refresh());
  // The same name with another level and password: comparing the names or the number of users
  // would miss this change.
  command.add("anna", 1, "second password");
  EXPECT_TRUE(host.refresh());
  EXPECT_EQ(host.find("anna")->level, 1);
  EXPECT_TRUE(UserStore::verify(*host.find("anna"), "second password"));
  EXPECT_FALSE(UserStore::verify(*host.find("anna"), "first password"));
  // Each store adds to the file as it is, not to what it loaded.
  host.add("bert", 2, "bert password");
  // command has not refreshed since host added bert. If it wrote back its own list plus carl, bert
  // would be gone from the file.
  command.add("carl", 2, "carl password");
  EXPECT_TRUE(host.refresh());
  EXPECT_TRUE(host.find("bert") && host.find("carl"));
  EXPECT_TRUE(command.remove("anna"));
  EXPECT_TRUE(host.refresh());
  EXPECT_FALSE(host.find("anna"));
}

// A write that fails leaves the old file and no temporary file behind.
TEST(Users, FailedWriteLeavesNoTemporaryFile) {
  TempDir dir;
  std::string target = dir.file("Host/users.json");
  fs::create_directories(target);  // a folder where the file should be: the rename fails
  EXPECT_THROW(writePrivateFile(target, "{}"), UserError);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.file("Host"))) left.push_back(e.path().filename().string());
  // Just the folder in the way may be left. A temporary file written beside the target would show
  // up in this listing.
  EXPECT_EQ(left, std::vector<std::string>{"users.json"});
}

// The users command run many times at once, as scripts do: every "added" has added.
TEST(Users, ConcurrentAddCommandsKeepEveryUser) {
  TempDir dir;
  const std::string tree = dir.file("tree");
  fs::create_directories(tree);
  constexpr int kCommands = 12;
  // What the parent keeps of each command: the process to wait for and the read end of its output.
  struct Run {
    pid_t pid;
    int out;
  };
  std::vector<Run> runs;
  for (int k = 0; k < kCommands; ++k) {
    // in carries the password to the command's standard input, out brings back what it prints.
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child puts its pipe ends on descriptors 0 and 1 and becomes the host program. If execl
    // fails, _exit(127) ends it at once, so it never goes on running tests as a second copy, and
    // the parent sees a nonzero status.
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      const std::string name = "user" + std::to_string(k);
      // The options after the command's own words, half of the time.
      if (k % 2)
        ::execl(TAVREL_HOST_EXE, TAVREL_HOST_EXE, "users", "add", name.c_str(), "2", "--install", tree.c_str(),
                static_cast<char*>(nullptr));
      else
        ::execl(TAVREL_HOST_EXE, TAVREL_HOST_EXE, "--install", tree.c_str(), "users", "add", name.c_str(), "2",
                static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The line end only finishes the input and is not part of the password: the check at the end
    // verifies "password-0" without it.
    const std::string pw = "password-" + std::to_string(k) + "\n";
    // These few bytes fit into the pipe's buffer, so the write does not wait for the child to
    // start reading.
    EXPECT_EQ(::write(in[1], pw.data(), pw.size()), static_cast<ssize_t>(pw.size()));
    ::close(in[1]);
    // The parent has closed its write ends by now, before the next fork. A later child would
    // otherwise inherit them and keep this command's pipes open.
    runs.push_back({pid, out[0]});
  }
  for (int k = 0; k < kCommands; ++k) {
    std::string said;
    char buf[256];
    // Reads until the command closes its output, and only then waits for it; waiting first could
    // hang on a command blocked by a full pipe.
    for (ssize_t n; (n = ::read(runs[k].out, buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
    ::close(runs[k].out);
    int status = 0;
    ::waitpid(runs[k].pid, &status, 0);
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED is asked first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "command " << k;
    EXPECT_EQ(said, "added user 'user" + std::to_string(k) + "' with access level 2\n");
  }
  UserStore store(tree + "/Host/users.json");
  store.load();
  // Two commands that read the same list and then both wrote would leave fewer than twelve users,
  // although each had reported success.
  EXPECT_EQ(store.users().size(), static_cast<size_t>(kCommands));
  for (int k = 0; k < kCommands; ++k) {
    auto u = store.find("user" + std::to_string(k));
    ASSERT_TRUE(u) << k;
    EXPECT_TRUE(UserStore::verify(*u, "password-" + std::to_string(k)));
  }
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(tree + "/Host")) files.push_back(e.path().filename().string());
  // A directory iterator gives no fixed order, so the names are sorted before comparing.
  std::sort(files.begin(), files.end());
  // The lock file stays after the last command; a leftover temporary file would make the list
  // longer.
  EXPECT_EQ(files, (std::vector<std::string>{"audit.log", "users.json", "users.json.lock"}));
}

TEST(Users, RandomPasswordsDiffer) {
  auto a = randomPassword(), b = randomPassword();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);
  // These characters are easily mistaken for one another when a password is copied by hand.
  for (char c : a) EXPECT_EQ(std::string("0O1lI").find(c), std::string::npos);
}

TEST(Users, InstallationSecretIsMadeOnceAndKept) {
  TempDir dir;
  std::string file = dir.file("Host/secret");
  std::string first = installationSecret(file);
  EXPECT_EQ(first.size(), 64u);
  // The second call has to read the stored secret back; a newly made one would differ.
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
    // record returns the entry as built, with the event name and the time added to the given
    // fields.
    auto e = log.record("login", {{"user", "anna"}, {"level", 3}});
    EXPECT_EQ(e["event"], "login");
    EXPECT_TRUE(e.contains("time"));
    // The note holds a line break and quotes. Written unescaped, it would split the entry, and the
    // count below would be three lines instead of two.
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

// A line the trail cannot take is a fault with its cause, and never shown as recorded.
TEST(Audit, UnwritableTrailIsAFaultWithItsCause) {
  TempDir dir;
  std::string file = dir.file("audit.log");
  AuditLog log(file);
  log.record("login", {{"user", "anna"}});
  EXPECT_FALSE(log.fault());
  fs::remove(file);
  // The path changes under a live AuditLog, so record must go by the path for each entry. A
  // descriptor kept open would go on writing into the removed file and report no fault.
  fs::create_symlink("/dev/full", file);  // every write: no space left on the device
  log.record("limits", {{"user", "anna"}});
  ASSERT_TRUE(log.fault());
  EXPECT_NE(log.fault()->find("'" + file + "': cannot append: No space left on device"), std::string::npos)
      << *log.fault();
  ASSERT_EQ(log.recent().size(), 1u);
  EXPECT_EQ(log.recent().back()["event"], "login");
  // Removes the link, not the device behind it; the next record then creates an ordinary file.
  fs::remove(file);
  log.record("logout", {{"user", "anna"}});
  EXPECT_FALSE(log.fault()) << "a trail that can be written again clears the fault";
  // login and logout. The login line went away with the first file, so recent answers from memory
  // here.
  EXPECT_EQ(log.recent().size(), 2u);
}

// Stations without a login have a share of the trail a minute; the rest of the minute is one
// line of counts. A logged-in user's and the machine's own entries are always written.
TEST(Audit, AnonymousEntriesBeyondTheirShareAreFoldedIntoOneLine) {
  TempDir dir;
  std::string file = dir.file("audit.log");
  AuditLog log(file);
  // The times are handed to record and flushFolded, so a minute passes without any waiting.
  auto t0 = AuditLog::Clock::now();
  int folded = 0;
  for (int i = 0; i < 1000; ++i) {
    // An empty user marks the entry as anonymous. Both event names draw on one share, and the
    // thousand entries fall within one second.
    auto e = log.record(i % 2 ? "machine" : "login-failed", {{"user", ""}, {"n", i}}, t0 + std::chrono::milliseconds(i));
    folded += e.value("folded", false);
    // True for i = 0, 100 and so on up to 900: ten rounds of two entries, the 20 "set-points"
    // lines counted below.
    if (i % 100 == 0) {
      log.record("set-points", {{"user", "anna"}, {"n", i}}, t0 + std::chrono::milliseconds(i));
      log.record("set-points", {{"machine", "EX1"}, {"n", i}}, t0 + std::chrono::milliseconds(i));
    }
  }
  EXPECT_EQ(folded, 1000 - AuditLog::kAnonymousPerMinute);
  log.flushFolded(t0 + std::chrono::seconds(30));  // the minute is not over yet
  log.flushFolded(t0 + AuditLog::kFoldWindow + std::chrono::seconds(1));
  log.flushFolded(t0 + AuditLog::kFoldWindow + std::chrono::seconds(2));  // nothing more to write
  std::ifstream in(file);
  std::string line;
  std::vector<nlohmann::json> lines;
  while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
  // The anonymous share, the 20 entries of the user and the machine, and one line of counts;
  // flushing a second time must not add another.
  ASSERT_EQ(lines.size(), static_cast<size_t>(AuditLog::kAnonymousPerMinute + 20 + 1));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& j) { return j["event"] == "set-points"; }), 20);
  const auto& fold = lines.back();
  EXPECT_EQ(fold["event"], "folded");
  EXPECT_EQ(fold["count"], 1000 - AuditLog::kAnonymousPerMinute);
  // The events alternate, so a share of 20 lets ten of each through: 500 - 10 = 490 folded of
  // each, 980 together.
  EXPECT_EQ(fold["events"]["machine"], 490);
  EXPECT_EQ(fold["events"]["login-failed"], 490);
  // A new minute: a new share.
  auto later = t0 + 2 * AuditLog::kFoldWindow;
  EXPECT_FALSE(log.record("machine", {{"user", ""}}, later).value("folded", false));
}
