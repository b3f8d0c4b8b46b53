// The trend's read: 24 hours of 24 zones at one stored sample a second (the worst case: every
// second past the deadband), read back at 1000 pixel columns per zone.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "host/history/HistoryStore.h"

namespace tavrel::bench {

namespace {

constexpr int64_t kDayMs = 86'400'000;
constexpr int kZones = 24;

// One database for every run of the benchmark, made once (about two million samples).
history::HistoryStore& dayOfHistory() {
  static std::unique_ptr<history::HistoryStore> store = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "tavrel-bench-history-XXXXXX").string();
    if (!::mkdtemp(dir.data())) std::abort();
    auto s = std::make_unique<history::HistoryStore>(dir + "/history.db", history::Deadband{0, 0, 1});
    for (int64_t t = 0; t < kDayMs; t += 1000) {
      for (int z = 1; z <= kZones; ++z) {
        double v = 200 + 5 * std::sin(static_cast<double>(t) / 6e5 + z);
        s->offer("EX1", z, t, history::Sample{v, 200, 190, 210, 40 + v - 200});
      }
      if (t % 600'000 == 0) s->commit();
    }
    s->commit();
    return s;
  }();
  return *store;
}

void BM_TrendRead24h24Zones(benchmark::State& state) {
  auto& store = dayOfHistory();
  size_t buckets = 0;
  for (auto _ : state) {
    buckets = 0;
    for (int z = 1; z <= kZones; ++z) buckets += store.read("EX1", z, 0, kDayMs - 1, 1000).size();
    benchmark::DoNotOptimize(buckets);
  }
  state.counters["columns"] = static_cast<double>(buckets);
}
BENCHMARK(BM_TrendRead24h24Zones)->Unit(benchmark::kMillisecond);

// What the trend screen asks for most: the page's six zones over ten minutes.
void BM_TrendRead10min6Zones(benchmark::State& state) {
  auto& store = dayOfHistory();
  for (auto _ : state)
    for (int z = 1; z <= 6; ++z) benchmark::DoNotOptimize(store.read("EX1", z, kDayMs - 600'000, kDayMs - 1, 1000));
}
BENCHMARK(BM_TrendRead10min6Zones)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace tavrel::bench
