// tavrel-presets import of a CSV file of 100,000 presets, run as the program it is: into a
// new database, and again over the database it made (every row an update).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace tavrel::bench {

namespace {

namespace fs = std::filesystem;

constexpr int kRows = 100000;

bool runImport(const std::string& db, const std::string& csv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!std::freopen("/dev/null", "w", stdout)) ::_exit(126);
    ::execl(TAVREL_PRESETS_EXE, TAVREL_PRESETS_EXE, "import", db.c_str(), csv.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Machines M0001, M0002, ... with 24 zones of six set-points each, up to kRows rows.
std::string writeCsv(const fs::path& dir) {
  std::string path = (dir / "presets.csv").string();
  std::ofstream out(path, std::ios::binary);
  out << "machine_type,var_name,offset_or_bitno,abs_min,abs_max,Min,Max,Pass\r\n";
  int rows = 0;
  for (int m = 1; rows < kRows; ++m) {
    char bez[16];
    std::snprintf(bez, sizeof bez, "M%04d", m);
    for (int z = 1; z <= 24 && rows < kRows; ++z)
      for (int s = 0; s < 6 && rows < kRows; ++s, ++rows)
        out << bez << ",Ch1." << bez << "_T_heizung<.m" << bez << "_heiz_s_" << z << ">," << s << ",0,400,"
            << (z + s) << "," << (200 + z) << "," << (s < 3 ? 1 : 5) << "\r\n";
  }
  return path;
}

struct ImportFiles {
  fs::path dir;
  std::string csv, db;
  ImportFiles() {
    dir = fs::temp_directory_path() / ("tavrel-import-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    csv = writeCsv(dir);
    db = (dir / "Tavrel.mdb").string();
  }
  ~ImportFiles() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// range(0): 0 imports into a new database, 1 imports over one that holds every row already.
void BM_PresetsImport100k(benchmark::State& state) {
  ImportFiles files;
  const bool update = state.range(0) == 1;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(files.db);
    if (update && !runImport(files.db, files.csv)) state.SkipWithError("the first import failed");
    state.ResumeTiming();
    if (!runImport(files.db, files.csv)) state.SkipWithError("the import failed");
  }
  state.counters["rows"] = kRows;
}
BENCHMARK(BM_PresetsImport100k)->ArgName("update")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

}  // namespace tavrel::bench
