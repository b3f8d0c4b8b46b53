// Publishing on a host with several stations: a delta goes only to the station whose panel
// changed, and each panel's own timer runs from the one pump of all timers.
#include "support.h"

namespace tavrel::host::testing {
namespace {

using Seen = Outboxes::Seen;

class Publishing : public HostTest {
 protected:
  // Waits until every message the UI loop has before this one has been handled and flushed.
  void settle() {
    onUi([] { return 0; });
  }
  static Variant live(double actual) {
    auto i16 = [](int v) { return Variant(static_cast<int16_t>(v)); };
    return Variant(std::vector<Variant>{i16(0), i16(1), i16(0), i16(0), Variant(actual), i16(40)});
  }
};

TEST_F(Publishing, OnlyTheStationWhosePanelChangedGetsADelta) {
  start({});
  uint64_t a = tab(browser()), b = tab(browser());
  settle();
  const int before = out.seen(b).count("delta");
  json title = shown(out.seen(a), "Überschrift", "text");

  send(a, {{"t", "footer"}, {"k", 6}});  // Weiter: a new page on A's panel only
  ASSERT_TRUE(out.waitFor(a, [&](const Seen& s) { return shown(s, "Überschrift", "text") != title; }));
  settle();
  EXPECT_EQ(out.seen(b).count("delta"), before) << "B's panel did not change";
  // What A was sent are the controls its browser shows; the timer stays inside.
  for (const json& m : out.seen(a).all) {
    if (m["t"] != "delta") continue;
    EXPECT_FALSE(m["changes"].contains("Timer")) << m.dump();
  }
}

TEST_F(Publishing, SnapshotsGoOutAsSnapshotsSoThatASlowBrowserGetsOnlyTheNewest) {
  start({});
  uint64_t a = tab(browser());
  send(a, {{"t", "lang"}, {"lang", "ar"}});  // right to left: a new panel, a new snapshot
  ASSERT_TRUE(out.waitFor(a, [](const Seen& s) { return s.count("snapshot") >= 2; }));
  settle();
  Seen seen = out.seen(a);
  EXPECT_EQ(seen.wholeSnapshots, seen.count("snapshot"));
}

TEST_F(Publishing, EachPanelsTimerShowsTheMachinesValuesAtItsInterval) {
  start({});
  uint64_t a = tab(browser()), b = tab(browser());
  // The machine's zone 1 gets a new actual value: both panels' next ticks show it.
  onUi([&] { return services->image().write("Ch1.EX1_T_heizung<.mEX1_heiz_l_1>", live(212.5)); });
  for (uint64_t c : {a, b})
    EXPECT_TRUE(out.waitFor(c, [](const Seen& s) {
      json caption = shown(s, "IstWert(1)", "caption");
      return caption.is_string() && caption.get<std::string>().find("212.5") != std::string::npos;
    }));
}

}  // namespace
}  // namespace tavrel::host::testing
