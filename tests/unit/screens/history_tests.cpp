// The history database: the deadband, downsampled reads, retention and a restart.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TempDir.h"
#include "tests/fakes/ChildExpect.h"
#include "tests/fakes/SmallDisk.h"
#include "host/history/HistoryStore.h"
#include "host/screens/Alarms.h"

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

// The trends' reader on its own read-only connection gives what the store's own read gives:
// the packed rows, the minute table and the rows not yet folded into it, and the batch still in
// memory when it comes with the read. A batch committed after it was handed over (in both)
// changes nothing.
TEST(HistoryRead, TheReadersConnectionSeesWhatTheStoreHoldsAndTheBatchInMemory) {
  TempDir dir;
  std::string file = dir.file("h.db");
  HistoryStore store(file, Deadband{0, 0, 1}, Batching{10'000, 3'600'000, 10'000});
  const int64_t hour = 3'600'000;
  auto value = [](int64_t t) { return 150 + 50 * std::sin(static_cast<double>(t) / 6e5) + (t / 1000 % 5); };
  auto sp = [](int64_t t) { return t < 2 * hour ? 200.0 : 210.0; };  // a set-point change: rows split
  int64_t t = 0;
  for (; t < 2 * hour; t += 1000) store.offer("EX1", 4, t, at(value(t), static_cast<double>(t / 1000 % 30), sp(t)));
  store.commit();  // written and folded
  store.maintain(t);
  for (; t < 3 * hour; t += 1000) {  // written, not folded: a commit every 10 s, the fold an hour on
    store.offer("EX1", 4, t, at(value(t), 20, sp(t)));
    store.offer("EX1", 5, t, at(value(t) - 20, 20, sp(t)));
    store.maintain(t);
  }
  const int64_t end = t + 7'000;
  for (; t <= end; t += 1000) store.offer("EX1", 4, t, at(400, 99, sp(t)));  // in memory only
  auto unwritten = store.unwritten("EX1", 4);
  ASSERT_FALSE(unwritten.empty());
  ASSERT_EQ(unwritten.back().first, end);
  EXPECT_TRUE(store.unwritten("EX1", 6).empty());

  HistoryReader reader(file);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  struct Case {
    const char* what;
    int64_t from, to;
    int columns;
  };
  const Case cases[] = {{"three hours at 120 columns (minutes)", 0, end, 120},
                        {"the last 30 minutes at 800 (samples)", end - hour / 2, end, 800},
                        {"the last 20 seconds at 40", end - 20'000, end, 40},
                        {"the hour around the fold at 60", hour + hour / 2, 2 * hour + hour / 2, 60}};
  auto same = [](const std::vector<Bucket>& a, const std::vector<Bucket>& b) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << a.size() << " against " << b.size() << " buckets";
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i].first != b[i].first || a[i].last != b[i].last || a[i].actualMin != b[i].actualMin ||
          a[i].actualMax != b[i].actualMax || a[i].outputMin != b[i].outputMin || a[i].outputMax != b[i].outputMax ||
          a[i].setPoint != b[i].setPoint || a[i].lower != b[i].lower || a[i].upper != b[i].upper)
        return ::testing::AssertionFailure() << "bucket " << i << " differs (first " << a[i].first << ", " << b[i].first << ")";
    return ::testing::AssertionSuccess();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto mine = store.read("EX1", 4, c.from, c.to, c.columns);
    ASSERT_FALSE(mine.empty());
    EXPECT_TRUE(same(reader.read("EX1", 4, c.from, c.to, c.columns, deadline, unwritten), mine));
    if (c.to == end) {
      EXPECT_EQ(mine.back().last, end) << "the last second shows";
      EXPECT_EQ(mine.back().actualMax, 400);
      auto without = reader.read("EX1", 4, c.from, c.to, c.columns, deadline);
      EXPECT_LT(without.back().last, end - 1000) << "the file alone lacks the batch in memory";
    }
  }
  EXPECT_TRUE(same(reader.read("EX1", 5, 0, end, 120, deadline, store.unwritten("EX1", 5)), store.read("EX1", 5, 0, end, 120)));
  // The batch is committed after the read was handed over: the reader sees it twice, once.
  store.commit();
  EXPECT_TRUE(store.unwritten("EX1", 4).empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("committed meanwhile: ") + c.what);
    EXPECT_TRUE(same(reader.read("EX1", 4, c.from, c.to, c.columns, deadline, unwritten),
                     store.read("EX1", 4, c.from, c.to, c.columns)));
  }
  // A read past its deadline stops.
  EXPECT_THROW(reader.read("EX1", 4, 0, end, 120, std::chrono::steady_clock::now() - std::chrono::seconds(1)),
               HistoryReader::TooCostly);
}

// The clock set back by a day (a panel PC's time put right after boot): the batches go on
// every 10 s from the new time instead of waiting a day.
TEST(HistoryStoreFile, AClockSetBackKeepsTheBatchesGoing) {
  TempDir dir;
  HistoryStore store(dir.file("h.db"), Deadband{0, 0, 1});
  const int64_t day = 86'400'000;
  store.maintain(2 * day);
  for (int64_t t = day; t <= day + 25'000; t += 1000) {
    store.offer("EX1", 1, t, at(100));
    store.maintain(t);
  }
  auto left = store.unwritten("EX1", 1);
  EXPECT_LE(left.size(), 10u) << "at most a batch waits";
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

namespace {

std::vector<std::string> asideOf(const TempDir& dir, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir.path)) {
    std::string f = e.path().filename().string();
    if (f.rfind(name + ".damaged-", 0) == 0 && f.find("-wal") == std::string::npos &&
        f.find("-shm") == std::string::npos)
      out.push_back(f);
  }
  return out;
}

// A store with samples and an open alarm, closed again.
void makeHistory(const std::string& file) {
  HistoryStore store(file);
  for (int z = 1; z <= 24; ++z)
    for (int64_t t = 0; t < 600'000; t += 1000) store.offer("EX1", z, t, at(100 + static_cast<double>(t % 7000) / 1000));
  AlarmRecord a;
  a.machine = "EX1", a.zone = 2, a.source = "fault", a.number = 2, a.text = "@Tavrel.21";
  a.raised = a.changed = 5;
  store.insertAlarm(a);
  store.commit();
}

}  // namespace

// Whatever stands where the file should be, the store comes up: a damaged file is moved aside
// as <name>.damaged-<time> and a new one begins, said once for the error list.
TEST(HistoryStoreFile, ADamagedFileIsMovedAsideAndANewOneBegun) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> damage;
  };
  const Case cases[] = {
      {"not a database", [](const std::string& f) { std::ofstream(f) << std::string(9000, 'x'); }},
      {"a folder in its place", [](const std::string& f) { std::filesystem::create_directories(f + "/inside"); }},
      {"cut short", [](const std::string& f) {
         makeHistory(f);
         std::filesystem::resize_file(f, std::filesystem::file_size(f) / 3);
       }},
      {"its pages overwritten", [](const std::string& f) {
         makeHistory(f);
         std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
         for (std::streamoff page = 1; page * 4096 < static_cast<std::streamoff>(std::filesystem::file_size(f)); page += 2) {
           io.seekp(page * 4096);
           io << std::string(4096, '\x5a');
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string file = dir.file("history.db");
    c.damage(file);
    HistoryStore store(file);
    // A damage that only a read meets is dealt with there.
    store.read("EX1", 1, 0, 600'000, 100);
    store.alarms();
    EXPECT_TRUE(store.available()) << store.fault().value_or("");
    auto notices = store.takeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("was damaged"), std::string::npos) << notices[0];
    auto aside = asideOf(dir, "history.db");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_NE(notices[0].find(aside[0]), std::string::npos) << notices[0];
    // The new one works.
    store.offer("EX1", 1, 700'000, at(120));
    store.commit();
    EXPECT_EQ(store.sampleCount(), 1);
    EXPECT_EQ(store.maxAlarmId(), 0);
  }
}

// The file deleted while the host runs: noticed at the next look, made anew, and the alarm
// model writes its open alarms into the new one.
TEST(HistoryStoreFile, AFileDeletedWhileRunningIsNoticedAndMadeAnew) {
  TempDir dir;
  std::string file = dir.file("history.db");
  HistoryStore store(file);
  tavrel::screens::AlarmModel model(store);
  model.setHostFault("audit", true, 1000);
  store.maintain(1000);
  ASSERT_EQ(store.maxAlarmId(), 1);
  std::filesystem::remove(file);
  std::filesystem::remove(file + "-wal");
  std::filesystem::remove(file + "-shm");
  store.maintain(2000);
  model.flush();
  auto notices = store.takeNotices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("deleted or replaced"), std::string::npos) << notices[0];
  ASSERT_TRUE(std::filesystem::exists(file));
  auto open = HistoryStore(file).openAlarms();
  ASSERT_EQ(open.size(), 1u) << "the open alarm is in the new file";
  EXPECT_EQ(open[0].text, "audit");
}

// A crash (kill -9 at a random moment) loses at most the batch that was not committed yet:
// every sample of a batch the store had committed is there after it.
TEST(HistoryStoreFile, ACrashLosesAtMostTheLastBatch) {
  TempDir dir;
  std::string file = dir.file("history.db");
  std::mt19937 random(4711);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    int pipeFd[2];
    ASSERT_EQ(::pipe(pipeFd), 0);
    int64_t start = static_cast<int64_t>(round) * 10'000'000;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipeFd[0]);
      HistoryStore store(file, Deadband{0, 0, 1}, Batching{5'000, 60'000, 10'000});
      for (int64_t t = start;; t += 1000) {
        for (int z = 1; z <= 24; ++z) store.offer("EX1", z, t, at(100 + z));
        store.maintain(t);
        // Told after each second: the time of the last sample the store holds committed.
        if ((t - start) % 5'000 == 0 && t > start) {
          int64_t committed = t;
          if (::write(pipeFd[1], &committed, sizeof committed) != sizeof committed) ::_exit(1);
        }
      }
    }
    ::close(pipeFd[1]);
    int64_t told = -1, v = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50 + random() % 400);
    while (std::chrono::steady_clock::now() < until && ::read(pipeFd[0], &v, sizeof v) == sizeof v) told = v;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    while (::read(pipeFd[0], &v, sizeof v) == sizeof v) told = v;  // told before it died
    ::close(pipeFd[0]);
    HistoryStore after(file);
    if (told < 0) continue;
    for (int z : {1, 12, 24}) {
      auto b = after.read("EX1", z, start, told, static_cast<int>((told - start) / 1000 + 1));
      if (!b.empty() && b.front().first < start) b.erase(b.begin());  // the last one of the round before
      ASSERT_FALSE(b.empty());
      EXPECT_EQ(b.front().first, start);
      EXPECT_EQ(b.back().last, told) << "every committed second of zone " << z << " is there";
      EXPECT_EQ(b.size(), static_cast<size_t>((told - start) / 1000 + 1));
    }
  }
}

namespace {

// Drops every capability of this (child) process: root then meets file permissions too.
bool dropCapabilities() {
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  return ::syscall(SYS_capset, &head, data) == 0;
}

// One store fault from the alarm model's side: `fail` makes the disk refuse, `mend` gives it
// back. The history goes off and says so, alarms are still raised and shown, an acknowledgement
// is refused (nothing acknowledged), and once writes go through everything held back is stored.
int storeFaultScenario(const std::string& file, const std::function<bool()>& fail, const std::function<bool()>& mend,
                       bool failBeforeOpen) {
  auto store = std::make_unique<HistoryStore>(file, Deadband{0, 0, 1}, Batching{1'000, 60'000, 2'000});
  auto model = std::make_unique<tavrel::screens::AlarmModel>(*store);
  int64_t now = 1'000'000;
  model->setHostFault("first", true, now);
  store->maintain(now);
  CHILD_EXPECT(store->available() && model->unsaved() == 0);
  store->takeNotices();
  if (failBeforeOpen) {
    model.reset();
    store.reset();
    CHILD_EXPECT(fail());
    store = std::make_unique<HistoryStore>(file, Deadband{0, 0, 1}, Batching{1'000, 60'000, 2'000});
    model = std::make_unique<tavrel::screens::AlarmModel>(*store);
    CHILD_EXPECT(model->open().size() == 1);  // what the file holds can still be read
  } else {
    CHILD_EXPECT(fail());
  }
  for (int i = 0; i < 30; ++i) {
    now += 1000;
    for (int z = 1; z <= 24; ++z) store->offer("EX1", z, now, at(100 + i + z));
    store->maintain(now);
  }
  model->setHostFault("second", true, now);
  CHILD_EXPECT(!store->available());
  CHILD_EXPECT(store->fault().has_value());
  CHILD_EXPECT(model->open().size() == 2);  // raised and shown, from memory
  CHILD_EXPECT(model->unsaved() == 1);
  bool refused = false;
  try {
    model->acknowledge({}, "anna", now);
  } catch (const tavrel::history::HistoryError&) {
    refused = true;
  }
  CHILD_EXPECT(refused);
  for (const auto& a : model->open()) CHILD_EXPECT(a.state == "unack-active");
  auto notices = store->takeNotices();
  CHILD_EXPECT(notices.size() == 1 && notices[0].find("is off") != std::string::npos);
  CHILD_EXPECT(mend());
  now += 2000;
  store->maintain(now);
  model->flush();
  CHILD_EXPECT(store->available());
  CHILD_EXPECT(model->unsaved() == 0);
  notices = store->takeNotices();
  CHILD_EXPECT(notices.size() == 1 && notices[0].find("written again") != std::string::npos);
  CHILD_EXPECT(model->acknowledge({}, "anna", now).size() == 2);
  auto stored = HistoryStore(file).openAlarms();
  CHILD_EXPECT(stored.size() == 2);
  for (const auto& a : stored) CHILD_EXPECT(a.acknowledgedBy == "anna");
  return 0;
}

}  // namespace

TEST(HistoryStoreFile, AFullDiskTurnsTheHistoryOffUntilThereIsRoomAgain) {
  TempDir dir;
  int rc = tavrel::test::onSmallDisk(dir.path.string(), 512 * 1024, [&]() -> int {
    std::string filler = dir.file("filler");
    return storeFaultScenario(
        dir.file("history.db"),
        [&] {
          std::ofstream out(filler, std::ios::binary);
          std::string block(4096, 'f');
          while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
          }
          return true;
        },
        [&] { return std::filesystem::remove(filler); }, false);
  });
  if (rc == tavrel::test::kNoSmallDisk) GTEST_SKIP() << "this system lets no test mount a small tmpfs (no user namespaces)";
  EXPECT_EQ(rc, 0);
}

TEST(HistoryStoreFile, AFileWithoutTheRightToWriteTurnsTheHistoryOffUntilItIsGiven) {
  TempDir dir;
  std::string file = dir.file("history.db");
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!dropCapabilities()) ::_exit(2);
    namespace fs = std::filesystem;
    // As a technician would: the file and its companions (SQLite gives them the file's rights).
    auto perms = [&](fs::perms p) {
      std::error_code ec;
      fs::permissions(file, p, ec);
      for (const char* suffix : {"-wal", "-shm"}) {
        std::error_code ignored;
        if (fs::exists(file + suffix)) fs::permissions(file + suffix, p, ignored);
      }
      return !ec;
    };
    ::_exit(storeFaultScenario(
        file, [&] { return perms(fs::perms::owner_read | fs::perms::group_read); },
        [&] { return perms(fs::perms::owner_read | fs::perms::owner_write); }, true));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A file of the layout before (one row per sample) is taken over once: its samples read back
// as they were, and new ones go on after them.
TEST(HistoryStoreFile, AFileOfTheLayoutBeforeIsTakenOver) {
  TempDir dir;
  std::string file = dir.file("history.db");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    const char* sql =
        "CREATE TABLE samples (machine TEXT NOT NULL, zone INTEGER NOT NULL, t INTEGER NOT NULL, actual REAL, "
        "set_point REAL, lower REAL, upper REAL, output REAL, PRIMARY KEY (machine, zone, t)) WITHOUT ROWID;"
        "CREATE TABLE minutes (machine TEXT NOT NULL, zone INTEGER NOT NULL, minute INTEGER NOT NULL, first INTEGER, "
        "last INTEGER, actual_min REAL, actual_max REAL, output_min REAL, output_max REAL, set_point REAL, lower REAL, "
        "upper REAL, PRIMARY KEY (machine, zone, minute)) WITHOUT ROWID;"
        "INSERT INTO samples VALUES ('EX1', 1, 1000, 180.5, 200, 190, 210, 40), ('EX1', 1, 2000, 181.5, 200, 190, 210, 41),"
        " ('HR2', 3, 1500, 99.25, 100, 95, 105, 7);"
        "INSERT INTO minutes VALUES ('EX1', 1, 0, 1000, 2000, 180.5, 181.5, 40, 41, 200, 190, 210);"
        "PRAGMA user_version = 2;";
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  HistoryStore store(file);
  ASSERT_TRUE(store.available()) << store.fault().value_or("");
  EXPECT_EQ(store.sampleCount(), 3);
  auto b = store.read("EX1", 1, 0, 9999, 10);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].first, 1000);
  EXPECT_EQ(b[0].actualMin, 180.5);
  EXPECT_EQ(b[1].actualMax, 181.5);
  EXPECT_EQ(b[1].outputMax, 41);
  EXPECT_EQ(store.read("HR2", 3, 0, 9999, 10).at(0).actualMin, 99.25);
  store.offer("EX1", 1, 3000, at(190));
  store.commit();
  EXPECT_EQ(store.read("EX1", 1, 0, 9999, 10).size(), 3u);
  EXPECT_EQ(store.read("EX1", 1, 0, 10 * 60'000 - 1, 10).size(), 1u) << "a column of a minute from the minute table";
}
