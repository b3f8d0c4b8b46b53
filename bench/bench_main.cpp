// The panel's hot paths, measured on the real platform layer. Each benchmark drives a panel
// through its real entry points over the benchmark installation (BenchSetup.h); the counter
// "reports" is the number of error reports made while measuring and must stay 0, so that
// no figure comes from a path that failed half-way.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/BenchSetup.h"
#include "common/MGlobal.h"
#include "panel/Tavrel.h"
#include "storage/MService.h"

namespace tavrel::bench {

namespace {

BenchInstallation* g_inst = nullptr;

// A panel constructed and shown (page 1), as the operator first sees it.
std::unique_ptr<Tavrel> shownPanel() {
  auto p = std::make_unique<Tavrel>();
  p->UserControl_Initialize();
  p->UserControl_Show();
  return p;
}

void closePanel(std::unique_ptr<Tavrel>& p) {
  p->UserControl_Terminate();
  p.reset();
}

// Counts the reports made between construction and destruction into the benchmark's counters.
struct ReportWatch {
  benchmark::State& state;
  long reports0 = g_inst->reports(), messages0 = g_inst->messages();
  ~ReportWatch() {
    state.counters["reports"] = static_cast<double>(g_inst->reports() - reports0);
    state.counters["messages"] = static_cast<double>(g_inst->messages() - messages0);
  }
};

// Live values of one zone: fault, state, two spares, actual value, controller output.
Variant liveValues(double actual, int16_t output) {
  return Variant(std::vector<Variant>{Variant(int16_t{0}), Variant(int16_t{1}), Variant(int16_t{0}),
                                      Variant(int16_t{0}), Variant(actual), Variant(output)});
}

void declareLiveValues(Tavrel& p, double base) {
  for (int z = 1; z <= 6; ++z) g_inst->image().declare(p.zoneVariable(z, "_heiz_l_"), liveValues(base + z, 40));
}

// One tick with steady live values: texts and colours are set again, no bar moves.
void BM_RefreshTickSteady(benchmark::State& state) {
  auto p = shownPanel();
  declareLiveValues(*p, 180.0);
  p->Timer_Timer();
  ReportWatch watch{state};
  for (auto _ : state) p->Timer_Timer();
  closePanel(p);
}
BENCHMARK(BM_RefreshTickSteady)->Unit(benchmark::kMicrosecond);

// One tick after the machine published new values for all six zones (the six writes included):
// every bar is redrawn.
void BM_RefreshTickChanging(benchmark::State& state) {
  auto p = shownPanel();
  std::vector<std::string> names;
  for (int z = 1; z <= 6; ++z) names.push_back(p->zoneVariable(z, "_heiz_l_"));
  const Variant a[6] = {liveValues(181.5, 40), liveValues(182.5, 41), liveValues(183.5, 42),
                        liveValues(184.5, 43), liveValues(185.5, 44), liveValues(186.5, 45)};
  const Variant b[6] = {liveValues(191.5, 50), liveValues(192.5, 51), liveValues(193.5, 52),
                        liveValues(194.5, 53), liveValues(195.5, 54), liveValues(196.5, 55)};
  for (int z = 0; z < 6; ++z) g_inst->image().declare(names[z], a[z]);
  ReportWatch watch{state};
  bool flip = false;
  for (auto _ : state) {
    const Variant* v = flip ? a : b;
    for (int z = 0; z < 6; ++z) g_inst->image().write(names[z], v[z]);
    p->Timer_Timer();
    flip = !flip;
  }
  closePanel(p);
}
BENCHMARK(BM_RefreshTickChanging)->Unit(benchmark::kMicrosecond);

// The same tick on 50 panels that show the same machine (50 stations): one iteration is the
// new values and the 50 ticks; the counter `per_panel` is the time of one panel's tick.
void BM_RefreshTickChanging50Panels(benchmark::State& state) {
  std::vector<std::unique_ptr<Tavrel>> panels;
  for (int i = 0; i < 50; ++i) panels.push_back(shownPanel());
  std::vector<std::string> names;
  for (int z = 1; z <= 6; ++z) names.push_back(panels[0]->zoneVariable(z, "_heiz_l_"));
  const Variant a[6] = {liveValues(181.5, 40), liveValues(182.5, 41), liveValues(183.5, 42),
                        liveValues(184.5, 43), liveValues(185.5, 44), liveValues(186.5, 45)};
  const Variant b[6] = {liveValues(191.5, 50), liveValues(192.5, 51), liveValues(193.5, 52),
                        liveValues(194.5, 53), liveValues(195.5, 54), liveValues(196.5, 55)};
  ReportWatch watch{state};
  bool flip = false;
  for (auto _ : state) {
    const Variant* v = flip ? a : b;
    for (int z = 0; z < 6; ++z) g_inst->image().write(names[z], v[z]);
    for (auto& p : panels) p->Timer_Timer();
    flip = !flip;
  }
  state.counters["per_panel"] = benchmark::Counter(static_cast<double>(state.iterations()) * 50,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  for (auto& p : panels) closePanel(p);
}
BENCHMARK(BM_RefreshTickChanging50Panels)->Unit(benchmark::kMicrosecond);

// A page switch by the footer's page keys (limits from the database, values from the
// runtime, key pictures, titles, markers): page 1 -> 2 and 2 -> 1 alternately.
void BM_PageSwitch(benchmark::State& state) {
  auto p = shownPanel();
  ReportWatch watch{state};
  for (auto _ : state) p->Fußzeile.click(p->Seite == 1 ? 6 : 5);
  closePanel(p);
}
BENCHMARK(BM_PageSwitch)->Unit(benchmark::kMicrosecond);

// The parts of a page switch: the page's limits from the preset database (IniLesen) ...
void BM_PageLimitsFromDatabase(benchmark::State& state) {
  auto p = shownPanel();
  ReportWatch watch{state};
  for (auto _ : state) p->IniLesen();
  closePanel(p);
}
BENCHMARK(BM_PageLimitsFromDatabase)->Unit(benchmark::kMicrosecond);

// ... and one of the six zone-key pictures it loads (path lookup and GIF decoding).
void BM_PictureLoad(benchmark::State& state) {
  auto p = shownPanel();
  ReportWatch watch{state};
  for (auto _ : state) benchmark::DoNotOptimize(MGlobal::BildLaden("Tavrel\\Tavrel_Service_1280.gif"));
  closePanel(p);
}
BENCHMARK(BM_PictureLoad)->Unit(benchmark::kMicrosecond);

// One knob step of zone 1: value, green mark, footer lock, change notification and the
// 18 markers of the page placed anew.
void BM_KnobStep(benchmark::State& state) {
  auto p = shownPanel();
  vb::Image& knob = p->Knopf(1);
  const float start = knob.Width() / 2;
  knob.mouseDown(1, 0, start, 0);
  // A step that changes nothing returns early and would measure nothing.
  const Variant before = p->SollWert(1).Value();
  knob.mouseMove(1, 0, start + 1200, 0);
  if (p->SollWert(1).Value() == before || !p->WerteGeaendert) state.SkipWithError("the knob step changed no value");
  ReportWatch watch{state};
  bool left = false;
  for (auto _ : state) {
    knob.mouseMove(1, 0, left ? start - 1200 : start + 1200, 0);
    left = !left;
  }
  knob.mouseUp(1, 0, start, 0);
  closePanel(p);
}
BENCHMARK(BM_KnobStep)->Unit(benchmark::kMicrosecond);

// Accepting the page's set-points: six set-point arrays and the change marker written.
void BM_Accept(benchmark::State& state) {
  auto p = shownPanel();
  ReportWatch watch{state};
  for (auto _ : state) p->WerteSchreiben();
  closePanel(p);
}
BENCHMARK(BM_Accept)->Unit(benchmark::kMicrosecond);

// First display of a constructed panel: ini, captions, frame, page 1 with its limits and
// values, every picture loaded and decoded.
void BM_FirstDisplay(benchmark::State& state) {
  ReportWatch watch{state};
  for (auto _ : state) {
    state.PauseTiming();
    auto p = std::make_unique<Tavrel>();
    p->UserControl_Initialize();
    state.ResumeTiming();
    p->UserControl_Show();
    state.PauseTiming();
    closePanel(p);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstDisplay)->Unit(benchmark::kMillisecond);

// Construction and first display together, as a new browser session or login sees it.
void BM_ConstructAndShow(benchmark::State& state) {
  ReportWatch watch{state};
  for (auto _ : state) {
    auto p = shownPanel();
    closePanel(p);
  }
}
BENCHMARK(BM_ConstructAndShow)->Unit(benchmark::kMillisecond);

// The heap one shown panel holds (its controls, texts, pictures it does not share): what
// each further station costs a host in memory. Counter "bytes" per panel.
void BM_PanelMemory(benchmark::State& state) {
  ReportWatch watch{state};
  constexpr int kPanels = 50;
  for (auto _ : state) {
    std::vector<std::unique_ptr<Tavrel>> panels;
    size_t before = mallinfo2().uordblks;
    for (int i = 0; i < kPanels; ++i) {
      panels.push_back(shownPanel());
      // As the host does once it has sent the first screen: the controls' drafts are shared.
      vb::UserControl& surface = panels.back()->surface();
      surface.share();
      for (vb::Control* c : surface.controls()) c->share();
    }
    size_t after = mallinfo2().uordblks;
    state.counters["bytes"] = static_cast<double>(after - before) / kPanels;
    for (auto& p : panels) closePanel(p);
  }
}
BENCHMARK(BM_PanelMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

// Reading a 5000-line ini file into the line table, and closing it.
void BM_IniRead5000(benchmark::State& state) {
  static const std::string name = g_inst->writeIniFile(5000);
  ReportWatch watch{state};
  for (auto _ : state) {
    if (!MService::OpenIni(name, true, false)) state.SkipWithError("the ini file did not open");
    MService::CloseIni();
  }
}
BENCHMARK(BM_IniRead5000)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace tavrel::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  try {
    tavrel::bench::BenchInstallation installation;
    tavrel::bench::g_inst = &installation;
    // Level 5 and permission: every set-point and key of the page may be used.
    installation.image().declare("Ch-1.intern<.passwort>", tavrel::Variant(int16_t{5}));
    std::printf("tavrel-bench: %u cores, installation copy %s, machines", std::thread::hardware_concurrency(),
                installation.root().c_str());
    for (const auto& m : installation.machines()) std::printf(" %s", m.c_str());
    std::printf(" (144 presets each)\n");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavrel-bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
