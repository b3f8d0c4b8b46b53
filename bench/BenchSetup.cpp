/*
 * Gives the benchmarks a private installation to run on. The constructor copies the built tree
 * into a temporary folder, points the platform's services at the copy, settles on four machine
 * names and runs the presets program once per machine to fill the database. Its order matters: the
 * variables are declared from the copied tree, and the machine names are then read from that
 * image. The message box and reporter installed here display nothing and only raise two shared
 * counters.
 */
#include "bench/BenchSetup.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "host/sim/Variables.h"
#include "platform/basic/Convert.h"

namespace fs = std::filesystem;

namespace tavrel::bench {

namespace {

// Never set back to zero, so a benchmark has to take the difference of two readings.
long g_messages = 0;
long g_reports = 0;

class CountingBox : public MessageBox {
 public:
  void show(const std::string&) override { ++g_messages; }
};

class CountingReporter : public ErrorReporter {
 public:
  void ErrMessage(double, const std::string&, const std::string&, const std::string&, bool) override { ++g_reports; }
  void CloseMe() override {}
};

void run(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    freopen("/dev/null", "w", stdout);
    execv(argv[0], argv.data());
    // Reached only if execv failed; the parent sees a non-zero status and throws. _exit leaves the
    // buffers and exit handlers inherited from the parent alone.
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("'" + args[0] + " " + args[1] + "' failed");
}

}  // namespace

BenchInstallation::BenchInstallation() {
  if (!fs::is_directory(TAVREL_INSTALL_TREE))
    throw std::runtime_error(std::string("no installation tree at ") + TAVREL_INSTALL_TREE + " (build the tree first)");
  m_root = (fs::temp_directory_path() / ("tavrel-bench-" + std::to_string(getpid()))).string();
  // A folder left under the same process id must go first: the copy below overwrites nothing and
  // throws on a file that already exists.
  fs::remove_all(m_root);
  fs::copy(TAVREL_INSTALL_TREE, m_root, fs::copy_options::recursive);

  resetServices();
  auto tree = std::make_shared<InstallTree>(m_root);
  setPathService(tree);
  m_image = std::make_shared<ProcessImage>();
  declareInstallationVariables(*m_image, tree->resolve("Tavrel\\variables.json"));
  setVariables(m_image);
  setMessageBox(std::make_shared<CountingBox>());
  setErrorReporterFactory([] { return std::make_shared<CountingReporter>(); });
  // Linked into this program, the component would take the program's name for its own.
  setModuleFileNameOverride(m_root + "/Tavrel.so");
  textStore().loadFolder(tree->resolve("Texts"));

  // Four machines of 24 zones: the installation's own designations, then stand-ins.
  int count = 0;
  try {
    count = CInt(m_image->read("parameter<.maschinenanzahl>"));
  } catch (...) {
  }
  for (int m = 1; m <= count && m_machines.size() < 4; ++m) {
    try {
      m_machines.push_back(CStr(m_image->read("parameter<.maschinenbez_" + std::to_string(m) + ">")));
    } catch (...) {
    }
  }
  // With two readable designations the list ends in BENCH1 and BENCH2.
  for (int m = 1; m_machines.size() < 4; ++m) m_machines.push_back("BENCH" + std::to_string(m));

  std::string db = tree->resolve("Tavrel\\Tavrel.mdb");
  fs::remove(db);
  for (const auto& bez : m_machines) run({TAVREL_PRESETS_EXE, "init", db, "--machine", bez, "--zones", "24"});
}

BenchInstallation::~BenchInstallation() {
  resetServices();
  std::error_code ec;
  // The error_code form is used because an exception leaving a destructor ends the program.
  fs::remove_all(m_root, ec);
}

long BenchInstallation::messages() const { return g_messages; }
long BenchInstallation::reports() const { return g_reports; }

std::string BenchInstallation::writeIniFile(int lines) {
  const std::string name = "Tavrel\\Bench" + std::to_string(lines) + ".ini";
  std::ofstream out(pathService().resolve(name));
  int written = 0;
  // A full section takes 25 lines, so 30 lines give one full section, then a header and four keys.
  for (int section = 1; written < lines; ++section) {
    out << "[Machine" << section << "]\r\n";
    ++written;
    for (int k = 1; k <= 24 && written < lines; ++k, ++written) out << "F" << k << "=Standard\\F_Key" << k << "_1280.gif\r\n";
  }
  return name;
}

}  // namespace tavrel::bench
