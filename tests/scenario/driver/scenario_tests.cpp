// Runs every script of cases/ through tavrel-host --script over a fresh copy of the
// installation tree and checks the exit code, the error output and selected facts of each
// dump against the script's .expect.json:
//
//   {"exit": 0, "stderr": ["substring", ...], "args": ["--extra", "option"],
//    "files": {"Tavrel/Tavrel.log": ["substring", ...]},
//    "dumps": [ {"/panel/Seite": 1, "/footer/6/aktiv": true, ...}, ... ],
//    "then": {"script": "name.2.jsonl", ...the same keys, for a second run over the same tree}}
//
// Each dump's facts are JSON pointers into that dump with the value expected there. An
// expected object matches when every key it names matches (others are ignored); an array
// matches element by element; {"$contains": x} matches an array with some element matching x,
// {"$lacks": x} one with none, {"$count": n} an array of n elements; a pointer whose value
// is {"$absent": true} must lead nowhere.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct HostRun {
  int exitCode = -1;
  std::string out, err;
};

// Runs the host with its output in files of dir (no shell, so paths need no quoting).
HostRun runHost(const std::vector<std::string>& args, const fs::path& dir) {
  fs::path outFile = dir / "stdout.txt", errFile = dir / "stderr.txt";
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0), dup2(out, 1), dup2(err, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  HostRun r;
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return r;
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = readFile(outFile);
  r.err = readFile(errFile);
  return r;
}

// Why `actual` does not match `expected`, or "" when it does.
std::string mismatch(const json& actual, const json& expected, const std::string& where) {
  auto shown = [](const json& j) {
    std::string s = j.dump(-1, ' ', false, json::error_handler_t::replace);
    return s.size() > 300 ? s.substr(0, 300) + "..." : s;
  };
  if (expected.is_object() && expected.size() == 1 && expected.begin().key().starts_with("$")) {
    const std::string& op = expected.begin().key();
    const json& arg = expected.begin().value();
    if (!actual.is_array()) return where + ": " + op + " wants an array, found " + shown(actual);
    if (op == "$count")
      return actual.size() == arg.get<size_t>() ? "" : where + ": " + std::to_string(actual.size()) +
                                                           " elements, expected " + arg.dump();
    bool found = std::any_of(actual.begin(), actual.end(), [&](const json& e) { return mismatch(e, arg, where).empty(); });
    if (op == "$contains") return found ? "" : where + ": no element matches " + shown(arg) + " in " + shown(actual);
    if (op == "$lacks") return found ? where + ": an element matches " + shown(arg) : "";
    return where + ": unknown matcher " + op;
  }
  if (expected.is_object()) {
    if (!actual.is_object()) return where + ": expected an object, found " + shown(actual);
    for (const auto& [key, value] : expected.items()) {
      if (!actual.contains(key)) return where + "/" + key + ": missing";
      std::string m = mismatch(actual.at(key), value, where + "/" + key);
      if (!m.empty()) return m;
    }
    return "";
  }
  if (expected.is_array()) {
    if (!actual.is_array() || actual.size() != expected.size())
      return where + ": expected " + shown(expected) + ", found " + shown(actual);
    for (size_t i = 0; i < expected.size(); ++i) {
      std::string m = mismatch(actual[i], expected[i], where + "/" + std::to_string(i));
      if (!m.empty()) return m;
    }
    return "";
  }
  // Numbers compare by value, so 1 matches 1.0.
  return actual == expected ? "" : where + ": expected " + shown(expected) + ", found " + shown(actual);
}

std::vector<std::string> caseNames() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(TAVREL_SCENARIO_DIR))
    // "name.2.jsonl" is a follow-up script that a case's "then" runs, not a case of its own.
    if (e.path().extension() == ".jsonl" && e.path().stem().string().find('.') == std::string::npos)
      names.push_back(e.path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

class Scenario : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tavrel-scenario-" + GetParam() + "-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Each run gets its own tree: scripts store limits and append to the log.
    ASSERT_TRUE(fs::is_directory(TAVREL_INSTALL_TREE))
        << "no installation tree at " << TAVREL_INSTALL_TREE << " (build the tree first)";
    fs::copy(TAVREL_INSTALL_TREE, dir / "tree", fs::copy_options::recursive);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

// Runs one script over the tree and checks its facts; "then" runs a further script over the
// same tree afterwards (a restart of the host), with facts of its own.
void checkRun(const fs::path& script, const json& expect, const fs::path& dir) {
  SCOPED_TRACE(script.filename().string());
  std::vector<std::string> args{TAVREL_HOST_EXE, "--script", script.string(), "--install", (dir / "tree").string()};
  // "{bin}" in an argument stands for the folder of the host program, "{tree}" for the tree.
  for (const auto& a : expect.value("args", json::array())) {
    std::string arg = a.get<std::string>();
    for (auto [key, value] : {std::pair<std::string, std::string>{"{bin}", fs::path(TAVREL_HOST_EXE).parent_path().string()},
                              {"{tree}", (dir / "tree").string()}})
      for (size_t at; (at = arg.find(key)) != std::string::npos;) arg.replace(at, key.size(), value);
    args.push_back(arg);
  }
  HostRun run = runHost(args, dir);

  EXPECT_EQ(run.exitCode, expect.value("exit", 0)) << "stderr: " << run.err;
  for (const auto& s : expect.value("stderr", json::array()))
    EXPECT_NE(run.err.find(s.get<std::string>()), std::string::npos) << "stderr lacks '" << s.get<std::string>()
                                                                        << "': " << run.err;
  const json files = expect.value("files", json::object());
  for (const auto& [file, parts] : files.items()) {
    std::string content = readFile(dir / "tree" / file);
    for (const auto& s : parts)
      EXPECT_NE(content.find(s.get<std::string>()), std::string::npos) << file << " lacks '" << s.get<std::string>() << "'";
  }

  std::vector<json> dumps;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    json d = json::parse(line, nullptr, false);
    ASSERT_FALSE(d.is_discarded()) << "a dump is no JSON: " << line.substr(0, 200);
    dumps.push_back(std::move(d));
  }
  const json expected = expect.value("dumps", json::array());
  ASSERT_EQ(dumps.size(), expected.size()) << "number of dumps";
  for (size_t i = 0; i < dumps.size(); ++i) {
    SCOPED_TRACE("dump " + std::to_string(i + 1));
    for (const auto& [pointer, value] : expected[i].items()) {
      json::json_pointer p(pointer);
      if (value == json{{"$absent", true}}) {
        EXPECT_FALSE(dumps[i].contains(p)) << pointer << ": present";
        continue;
      }
      if (!dumps[i].contains(p)) {
        ADD_FAILURE() << pointer << ": missing";
        continue;
      }
      std::string m = mismatch(dumps[i].at(p), value, pointer);
      EXPECT_TRUE(m.empty()) << m;
    }
  }
  if (expect.contains("then")) {
    const json& next = expect.at("then");
    checkRun(fs::path(TAVREL_SCENARIO_DIR) / next.at("script").get<std::string>(), next, dir);
  }
}

TEST_P(Scenario, ShowsItsFacts) {
  const fs::path script = fs::path(TAVREL_SCENARIO_DIR) / (GetParam() + ".jsonl");
  const fs::path facts = fs::path(TAVREL_SCENARIO_DIR) / (GetParam() + ".expect.json");
  ASSERT_TRUE(fs::exists(facts)) << facts << " is missing";
  checkRun(script, json::parse(readFile(facts)), dir);
}

INSTANTIATE_TEST_SUITE_P(Scripts, Scenario, ::testing::ValuesIn(caseNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string n = info.param;
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

}  // namespace
