// Publishing on a host with several stations: a delta goes only to the station whose panel
// changed, and each panel's own timer runs from the one pump of all timers.
#include "tests/unit/session/HostTest.h"

#include <algorithm>

namespace tavrel::host::testing {
namespace {

using json = nlohmann::json;
using tavrel::testing::HostTest;
using tavrel::testing::Seen;

class Publishing : public HostTest {
 protected:
  // Waits until every message the UI loop has before this one has been handled and flushed.
  void settle() { st->settle(); }
  static Variant live(double actual) {
    auto i16 = [](int v) { return Variant(static_cast<int16_t>(v)); };
    return Variant(std::vector<Variant>{i16(0), i16(1), i16(0), i16(0), Variant(actual), i16(40)});
  }
};

TEST_F(Publishing, OnlyTheStationWhosePanelChangedGetsADelta) {
  start({});
  uint64_t a = st->tab(st->browser()), b = st->tab(st->browser());
  settle();
  const int before = st->seen(b).count("delta");
  json title = shown(st->seen(a), "Überschrift", "text");

  st->send(a, {{"t", "footer"}, {"k", 6}});  // Weiter: a new page on A's panel only
  ASSERT_TRUE(st->waitFor(a, [&](const Seen& s) { return shown(s, "Überschrift", "text") != title; }));
  settle();
  EXPECT_EQ(st->seen(b).count("delta"), before) << "B's panel did not change";
  // What A was sent are the controls its browser shows; the timer stays inside.
  for (const json& m : st->seen(a).all) {
    if (m["t"] != "delta") continue;
    EXPECT_FALSE(m["changes"].contains("Timer")) << m.dump();
  }
}

// Snapshots and deltas go out as such, so that a newer snapshot replaces both while they
// wait behind a slow browser.
TEST_F(Publishing, SnapshotsAndDeltasGoOutSoThatASlowBrowserGetsOnlyTheNewest) {
  start({});
  uint64_t a = st->tab(st->browser());
  st->send(a, {{"t", "footer"}, {"k", 6}});  // Weiter: a delta
  ASSERT_TRUE(st->waitFor(a, [](const Seen& s) { return s.count("delta") >= 1; }));
  st->send(a, {{"t", "lang"}, {"lang", "ar"}});  // right to left: a new panel, a new snapshot
  ASSERT_TRUE(st->waitFor(a, [](const Seen& s) { return s.count("snapshot") >= 2; }));
  settle();
  Seen seen = st->seen(a);
  EXPECT_EQ(seen.wholeSnapshots, seen.count("snapshot"));
  EXPECT_EQ(seen.replaceableDeltas, seen.count("delta"));
}

TEST_F(Publishing, EachPanelsTimerShowsTheMachinesValuesAtItsInterval) {
  start({});
  uint64_t a = st->tab(st->browser()), b = st->tab(st->browser());
  // The machine's zone 1 gets a new actual value: both panels' next ticks show it.
  st->services.image().write("Ch1.EX1_T_heizung<.mEX1_heiz_l_1>", live(212.5));
  for (uint64_t c : {a, b})
    EXPECT_TRUE(st->waitFor(c, [](const Seen& s) {
      json caption = shown(s, "IstWert(1)", "caption");
      return caption.is_string() && caption.get<std::string>().find("212.5") != std::string::npos;
    }));
}

// A panel refreshed by every new reading keeps one turn in the pump, moved on each time; once
// the readings stop, its own timer still ticks an interval after the last refresh.
TEST_F(Publishing, APanelRefreshedOftenStillTicksOnItsOwnWhenTheReadingsStop) {
  start({});
  uint64_t a = st->tab(st->browser());
  Session& s = *st->sessions.byId(st->sessions.registry().sessionOf(a));
  for (int i = 0; i < 20; ++i) {
    st->sessions.refreshNow(s);
    settle();
  }
  ASSERT_TRUE(s.turnQueued);
  EXPECT_LE(s.queuedDue, s.timerNext) << "the one turn comes no later than the tick";
  st->services.image().write("Ch1.EX1_T_heizung<.mEX1_heiz_l_1>", live(213.5));
  EXPECT_TRUE(st->waitFor(a, [](const Seen& seen) {
    json caption = shown(seen, "IstWert(1)", "caption");
    return caption.is_string() && caption.get<std::string>().find("213.5") != std::string::npos;
  }));
}

// New live values of a machine: the stations on one page of it refresh once and are sent one
// text; a station whose own edit moved its bar's bounds, and one on another page, refresh
// themselves and show their own.
TEST_F(Publishing, PanelsAlikeRefreshOnceAndOthersThemselves) {
  start({{"op", 1}});
  uint64_t a = st->tab(st->browser()), b = st->tab(st->browser()), c = st->tab(st->browser());
  uint64_t editor = st->tab(st->browser("op")), paged = st->tab(st->browser());
  st->send(paged, {{"t", "footer"}, {"k", 6}});  // Weiter: zones 7 to 12
  st->type(editor, 1, "240");  // zone 1's set-point, not accepted
  settle();
  ASSERT_EQ(shown(st->seen(editor), "SollWert(1)", "value"), 240);
  st->services.image().write("Ch1.EX1_T_heizung<.mEX1_heiz_l_1>", live(212.5));
  st->services.image().write("Ch1.EX1_T_heizung<.mEX1_heiz_l_7>", live(150.5));
  st->forget();
  st->io->onLive("EX1");
  settle();
  auto caption = [&](uint64_t x) { return shown(st->seen(x), "IstWert(1)", "caption").get<std::string>(); };
  auto fill = [&](uint64_t x) { return shown(st->seen(x), "Balken(1)", "fillColor"); };
  for (uint64_t x : {a, b, c, editor}) EXPECT_NE(caption(x).find("212.5"), std::string::npos) << x;
  EXPECT_NE(caption(paged).find("150.5"), std::string::npos);
  // The bar's colour from each station's own bounds: set-point plus each tolerance.
  auto value = [&](uint64_t x, int slot) { return shown(st->seen(x), "SollWert(" + std::to_string(slot) + ")", "value").get<double>(); };
  auto expected = [&](uint64_t x) {
    double lower = value(x, 1) + value(x, 2), upper = value(x, 1) + value(x, 3);
    return json(212.5 <= lower ? 0xC00000 : 212.5 >= upper ? 0x0000FF : 0x00FF00);
  };
  for (uint64_t x : {a, editor}) EXPECT_EQ(fill(x), expected(x)) << x;
  EXPECT_EQ(fill(editor), json(0xC00000)) << "below its own edit's bounds";
  EXPECT_NE(fill(a), fill(editor));
  ASSERT_EQ(st->deltaTexts[a].size(), 1u);
  for (uint64_t x : {b, c}) {
    ASSERT_EQ(st->deltaTexts[x].size(), 1u) << x;
    EXPECT_EQ(st->deltaTexts[x][0], st->deltaTexts[a][0]) << x << " shares the one text";
  }
  for (uint64_t x : {editor, paged}) {
    ASSERT_EQ(st->deltaTexts[x].size(), 1u) << x;
    EXPECT_NE(*st->deltaTexts[x][0], *st->deltaTexts[a][0]) << x << " has its own";
  }
}

// The browser gives up on a host it has not heard from for 1.5 s. A quiet tab gets beats
// often enough for that; a tab whose panel sends a delta every second needs none between.
TEST_F(Publishing, ATabHearsFromItsHostInTimeAndGetsNoBeatsBetweenDeltas) {
  using namespace std::chrono_literals;
  start({});
  uint64_t a = st->tab(st->browser());
  settle();
  auto since = [&](size_t from) {
    Seen s = st->seen(a);
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> got;
    for (size_t i = from; i < s.all.size(); ++i) got.emplace_back(s.all[i]["t"].get<std::string>(), s.times[i]);
    return got;
  };
  auto count = [](const auto& got, const std::string& type) {
    return std::count_if(got.begin(), got.end(), [&](const auto& m) { return m.first == type; });
  };

  // Nothing changes on the machine: beats only, never 1.5 s apart, and not more than needed.
  size_t from = st->seen(a).all.size();
  auto t0 = std::chrono::steady_clock::now();
  st->runFor(3500ms);
  auto quiet = since(from);
  ASSERT_FALSE(quiet.empty());
  auto last = t0;
  for (const auto& [type, at] : quiet) {
    EXPECT_LT(at - last, 1500ms) << "silence before a '" << type << "'";
    last = at;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - last, 1500ms);
  EXPECT_LE(count(quiet, "hb"), 4);

  // The machine's values change all the time: the panel's delta every second is enough.
  from = st->seen(a).all.size();
  for (int i = 0; i < 18; ++i) {
    st->services.image().write("Ch1.EX1_T_heizung<.mEX1_heiz_l_1>", live(200 + i));
    st->runFor(250ms);
  }
  auto busy = since(from);
  EXPECT_GE(count(busy, "delta"), 3);
  EXPECT_LE(count(busy, "hb"), 1);
}

}  // namespace
}  // namespace tavrel::host::testing
