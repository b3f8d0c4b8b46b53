// The history database: the deadband, downsampled reads, retention and a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "TempDir.h"
#include "host/history/HistoryStore.h"

using namespace tavrel::history;

namespace {

Sample at(double actual, double output = 50, double setPoint = 200) {
  return Sample{actual, setPoint, setPoint - 10, setPoint + 10, output};
}

}  // namespace

TEST(HistoryDeadband, StoresOnlyWhatMovedOrAMinuteLater) {
  TempDir dir;
  HistoryStore store(dir.file("h.db"));
  struct Case {
    int64_t t;
    Sample s;
    bool stored;
    const char* why;
  };
  const Case cases[] = {
      {0, at(100), true, "first sample of a zone"},
      {1000, at(100.4), false, "within 0.5 K"},
      {2000, at(100.6), true, "0.6 K from the stored 100"},
      {3000, at(100.6, 50.9), false, "output within 1 %"},
      {4000, at(100.6, 52), true, "output moved 2 %"},
      {5000, at(100.6, 52, 210), true, "new set-point"},
      {64000, at(100.6, 52, 210), false, "59 s unchanged"},
      {65000, at(100.6, 52, 210), true, "a minute without a sample"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(store.offer("EX1", 1, c.t, c.s), c.stored);
  }
  EXPECT_TRUE(store.offer("EX1", 2, 1000, at(100))) << "each zone has a deadband of its own";
  EXPECT_TRUE(store.offer("HR2", 1, 1000, at(100))) << "and each machine";
  EXPECT_EQ(store.sampleCount(), 7);
}

// A day of one zone at one sample a second, read over a day (columns of minutes, from the
// minute table) and over ten minutes (columns of seconds, from the samples): every column
// holds the true extremes of the samples it spans, and no more columns come back than asked.
TEST(HistoryRead, MinimumAndMaximumPerColumn) {
  TempDir dir;
  HistoryStore store(dir.file("h.db"), Deadband{0, 0, 1});  // keep everything
  const int64_t day = 86'400'000;
  auto value = [](int64_t t) { return 150 + 50 * std::sin(static_cast<double>(t) / 3.6e6) + (t / 1000 % 7); };
  auto output = [](int64_t t) { return static_cast<double>(t / 1000 % 50); };  // every minute sees 0..49
  for (int64_t t = 0; t < day; t += 1000) store.offer("EX1", 3, t, at(value(t), output(t)));
  store.commit();
  struct Case {
    const char* what;
    int64_t from, to;
    int columns;
  };
  for (const Case& c : {Case{"a day at 800 columns", 0, day - 1, 800}, Case{"ten minutes at 100", 36'000'000, 36'599'999, 100}}) {
    SCOPED_TRACE(c.what);
    auto buckets = store.read("EX1", 3, c.from, c.to, c.columns);
    if (c.from > 0) buckets.erase(buckets.begin());  // the sample before the range
    ASSERT_LE(buckets.size(), static_cast<size_t>(c.columns));
    ASSERT_GE(buckets.size(), static_cast<size_t>(c.columns) * 9 / 10);
    for (size_t i : {size_t{0}, size_t{1}, buckets.size() / 2, buckets.size() - 1}) {
      SCOPED_TRACE(i);
      const Bucket& b = buckets[i];
      double lo = 1e9, hi = -1e9, olo = 1e9, ohi = -1e9;
      for (int64_t t = b.first; t <= b.last; t += 1000) {
        lo = std::min(lo, value(t)), hi = std::max(hi, value(t));
        olo = std::min(olo, output(t)), ohi = std::max(ohi, output(t));
      }
      EXPECT_DOUBLE_EQ(b.actualMin, lo);
      EXPECT_DOUBLE_EQ(b.actualMax, hi);
      EXPECT_EQ(b.outputMin, olo);
      EXPECT_EQ(b.outputMax, ohi);
      EXPECT_EQ(b.setPoint, 200);
      EXPECT_EQ(b.lower, 190);
      EXPECT_EQ(b.upper, 210);
    }
    EXPECT_EQ(buckets.front().first, c.from);
    EXPECT_EQ(buckets.back().last, c.to - 999);
    for (size_t i = 1; i < buckets.size(); ++i) ASSERT_GT(buckets[i].first, buckets[i - 1].last);
  }
}

TEST(HistoryRead, StartsWithTheLastSampleBeforeTheRange) {
  TempDir dir;
  HistoryStore store(dir.file("h.db"));
  store.offer("EX1", 1, 1000, at(180));
  store.offer("EX1", 1, 50'000, at(190));
  store.offer("EX1", 2, 40'000, at(20));  // another zone stays out
  store.commit();
  auto b = store.read("EX1", 1, 10'000, 60'000, 100);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].first, 1000) << "the steady value from before the range";
  EXPECT_EQ(b[0].actualMin, 180);
  EXPECT_EQ(b[1].first, 50'000);
  EXPECT_TRUE(store.read("EX1", 1, 60'000, 10'000, 100).empty()) << "a range that ends before it starts";
  EXPECT_TRUE(store.read("EX1", 9, 0, 60'000, 100).empty()) << "a zone with no samples";
}

TEST(HistoryRetention, DropsOldSamplesAndClosedAlarmsOnly) {
  TempDir dir;
  HistoryStore store(dir.file("h.db"));
  const int64_t now = 100 * 86'400'000LL, keep = 30 * 86'400'000LL;
  store.offer("EX1", 1, now - keep - 1, at(100));
  store.offer("EX1", 1, now - keep, at(150));
  store.offer("EX1", 1, now - 1000, at(200));
  auto alarm = [&](const char* state, int64_t changed) {
    AlarmRecord a;
    a.machine = "EX1";
    a.zone = 1;
    a.source = "fault";
    a.number = 2;
    a.text = "@Tavrel.21";
    a.state = state;
    a.raised = changed - 5000;
    a.changed = changed;
    store.insertAlarm(a);
    return a.id;
  };
  alarm("normal", now - keep - 1);                        // closed long ago: goes
  int64_t recent = alarm("normal", now - 1000);            // closed lately: stays
  int64_t stillOpen = alarm("unack-active", now - keep * 2);  // open however old: stays
  EXPECT_EQ(store.prune(now, keep), 2);
  EXPECT_EQ(store.sampleCount(), 2);
  auto left = store.alarms();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].id, recent);
  EXPECT_EQ(left[1].id, stillOpen);
  auto b = store.read("EX1", 1, 0, now, 10);
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(b.front().actualMin, 150);
}

TEST(HistoryStoreFile, AlarmsAndSamplesSurviveARestart) {
  TempDir dir;
  int64_t id = 0;
  {
    HistoryStore store(dir.file("Host/history.db"));
    store.offer("HR2", 4, 1000, at(230));
    AlarmRecord a;
    a.machine = "HR2";
    a.zone = 4;
    a.source = "deviation";
    a.text = "above";
    a.state = "ack-active";
    a.raised = 900;
    a.acknowledged = 950;
    a.acknowledgedBy = "müller";
    a.changed = 950;
    id = store.insertAlarm(a);
  }  // closing commits what was buffered
  HistoryStore again(dir.file("Host/history.db"));
  EXPECT_EQ(again.sampleCount(), 1);
  auto open = again.openAlarms();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].id, id);
  EXPECT_EQ(open[0].acknowledgedBy, "müller");
  EXPECT_EQ(open[0].acknowledged, 950);
  EXPECT_FALSE(open[0].returned.has_value());
}

TEST(HistoryStoreFile, AnUnusableFileIsAClearError) {
  TempDir dir;
  std::filesystem::create_directories(dir.path / "taken.db");  // a folder where the file should be
  try {
    HistoryStore store(dir.file("taken.db"));
    FAIL() << "opened a folder as a database";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("taken.db"), std::string::npos) << e.what();
  }
}
