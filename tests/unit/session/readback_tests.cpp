// The read-back of the set-points after an accept: panels alike read once and the others take
// the result; a panel that differs in anything the read-back reads or changes reads for itself.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/basic/Convert.h"
#include "platform/system/Services.h"
#include "tests/unit/session/Stations.h"

using namespace tavrel;
using tavrel::testing::Stations;
using nlohmann::json;

namespace {

const char* const kZone1 = "Ch1.EX1_T_heizung<.mEX1_heiz_s_1>";
const char* const kHr2Zone1 = "Ch1.HR2_T_heizung<.mHR2_heiz_s_1>";

// The variable service the host runs with, counting the reads of one variable.
class CountedReads : public VariableService {
 public:
  CountedReads(std::shared_ptr<VariableService> inner, std::string name) : m_inner(std::move(inner)), m_name(std::move(name)) {}
  Variant read(const std::string& name) override {
    if (name == m_name) ++reads;
    return m_inner->read(name);
  }
  int16_t write(const std::string& name, const Variant& value) override { return m_inner->write(name, value); }
  int reads = 0;

 private:
  std::shared_ptr<VariableService> m_inner;
  std::string m_name;
};

class ReadBack : public ::testing::Test {
 protected:
  ~ReadBack() override { setVariables(st->io); }

  // Types a value into set-point 1 of zone 1, as an operator would; `accept` presses key 10.
  void type(host::Session& s, const std::string& digits, bool accept) {
    st->input(s, R"({"t":"click","i":1})");
    st->input(s, R"({"t":"keypad","k":"clear"})");
    for (char d : digits) st->input(s, std::string(R"({"t":"keypad","k":")") + d + "\"}");
    st->input(s, R"({"t":"keypad","k":"enter"})");
    if (accept) st->input(s, R"({"t":"footer","k":10})");
    st->settle();
  }
  double machine(const char* name = kZone1) { return CDbl(st->services.image().read(name).at(0)); }
  json shown(uint64_t c, const std::string& control, const char* prop) { return Stations::shown(st->seen(c), control, prop); }

  // Changes the preset rows without the host noticing the file: only a panel that reads its
  // limits again by itself knows.
  void quietly(const std::string& statement) {
    const std::filesystem::path file = st->copy.root / "Tavrel" / "Tavrel.mdb";
    const auto stamp = std::filesystem::last_write_time(file);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
    std::filesystem::last_write_time(file, stamp);
  }
  void readLimits(host::Session& s) {
    st->sessions.runProcedure(s, [&s] { s.panel->invoke("IniLesen"); });
    st->settle();
  }

  std::unique_ptr<Stations> st = std::make_unique<Stations>(TAVREL_TEST_TREE, TAVREL_TEST_MODULE);
};

// Seventy watchers alike, more than one batch of deltas: the machine's array is read by the
// writer and by one watcher alone (the first batch's first panel is still taken from after its
// send), and every watcher shows the new set-point and the bar's colour against it, those
// after the first batch too.
TEST_F(ReadBack, AlikeWatchersReadOnceAndEachShowsTheWrite) {
  host::Session& writer = st->station(1, "op", 1);
  constexpr int kWatchers = 70;
  for (int i = 0; i < kWatchers; ++i) st->station(static_cast<uint64_t>(10 + i));
  st->settle();
  const long actual = std::lround(CDbl(st->services.image().read("Ch1.EX1_T_heizung<.mEX1_heiz_l_1>").at(4)));
  ASSERT_LE(actual, machine() - CDbl(st->services.image().read(kZone1).at(1))) << "too cold before";
  for (int i = 0; i < kWatchers; ++i) ASSERT_EQ(shown(10 + i, "Balken(1)", "fillColor"), json(0xC00000)) << i;

  auto counted = std::make_shared<CountedReads>(st->io, kZone1);
  setVariables(counted);
  type(writer, std::to_string(actual), true);
  setVariables(st->io);
  ASSERT_EQ(machine(), actual);
  EXPECT_LE(counted->reads, 4) << "read by " << kWatchers << " watchers";
  for (int i = 0; i < kWatchers; ++i) {
    EXPECT_EQ(shown(10 + i, "SollWert(1)", "value"), actual) << i;
    EXPECT_EQ(shown(10 + i, "Balken(1)", "fillColor"), json(0x00FF00)) << i;
  }
  EXPECT_EQ(shown(1, "SollWert(1)", "value"), actual);
}

// Two watchers alike beside one that differs in one thing the read-back depends on; after
// another station's accept each shows what its own read would: set-point 1 locked or not by
// the level and the preset its panel holds, its own edit kept, its own page's value.
TEST_F(ReadBack, APanelUnlikeTheOthersReadsForItself) {
  struct Case {
    const char* name;
    int level;                                      // of the station that differs
    std::function<void(host::Session& a, host::Session& b, host::Session& other)> setUp;
    bool alikeLocked, otherLocked;
    bool otherShowsWrite;
  };
  const std::string lockFor2 = std::string("UPDATE PRESET_DEFS SET Pass = 2 WHERE var_name = '") + kZone1 +
                               "' AND offset_or_bitno = 0";
  const Case cases[] = {
      {"another level: level 2 among level 1, set-point 1 now needs 2", 2,
       [&](host::Session& a, host::Session& b, host::Session& other) {
         quietly(lockFor2);
         for (host::Session* s : {&a, &b, &other}) readLimits(*s);
       },
       true, false, true},
      {"another preset: only this panel read that set-point 1 now needs 2", 1,
       [&](host::Session&, host::Session&, host::Session& other) {
         quietly(lockFor2);
         readLimits(other);
       },
       false, true, true},
      {"its own edit, not accepted", 1,
       [this](host::Session&, host::Session&, host::Session& other) { type(other, "66", false); }, false,
       false, false},
      {"another page", 1,
       [this](host::Session&, host::Session&, host::Session& other) {
         st->input(other, R"({"t":"footer","k":6})");
       },
       false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    st.reset();  // one host at a time: the services are the process's
    st = std::make_unique<Stations>(TAVREL_TEST_TREE, TAVREL_TEST_MODULE);
    host::Session& writer = st->station(1, "w", 5);
    host::Session& a = st->station(2, "a", 1);
    host::Session& other = st->station(3, "o", c.level);
    host::Session& b = st->station(4, "b", 1);
    st->settle();
    for (uint64_t x : {2u, 3u, 4u}) ASSERT_EQ(shown(x, "SollWert(1)", "enabled"), true) << x;
    c.setUp(a, b, other);
    const json before = shown(3, "SollWert(1)", "value");
    for (uint64_t x : {2u, 4u}) ASSERT_EQ(shown(x, "SollWert(1)", "enabled"), true) << x << ": alike until the read-back";

    type(writer, "77", true);
    ASSERT_EQ(machine(), 77);
    for (uint64_t x : {2u, 4u}) {
      EXPECT_EQ(shown(x, "SollWert(1)", "value"), 77) << x;
      EXPECT_EQ(shown(x, "SollWert(1)", "enabled"), !c.alikeLocked) << x;
    }
    EXPECT_EQ(shown(3, "SollWert(1)", "value"), c.otherShowsWrite ? json(77) : before);
    EXPECT_EQ(shown(3, "SollWert(1)", "enabled"), !c.otherLocked);
  }
}

// Two machines whose zone 1 holds the same set-points, a writer and a watcher on each: the
// panels of both machines are alike but for their machine. Each write lands on its own machine
// and is shown by its own stations; a read-back of both machines in one pass shows each
// station its own machine's values.
TEST_F(ReadBack, StationsOnTwoMachinesReadTheirOwn) {
  st->services.image().declare(kHr2Zone1, st->services.image().read(kZone1));
  host::Session& ex1Writer = st->station(1, "op", 1);
  st->station(2, "a", 1);
  host::Session& hr2Writer = st->station(3, "op3", 1);
  host::Session& hr2Watcher = st->station(4, "b", 1);
  for (host::Session* s : {&hr2Writer, &hr2Watcher}) {
    s->machine = 2;
    st->sessions.buildPanel(*s);
    st->sessions.publisher().sendSnapshot(*s);
  }
  st->settle();
  auto value = [&](uint64_t c) { return shown(c, "SollWert(1)", "value"); };
  ASSERT_EQ(value(2), value(4)) << "alike but for the machine";

  type(ex1Writer, "77", true);
  type(hr2Writer, "66", true);
  EXPECT_EQ(machine(), 77);
  EXPECT_EQ(machine(kHr2Zone1), 66);
  for (uint64_t c : {1u, 2u}) EXPECT_EQ(value(c), 77) << c;
  for (uint64_t c : {3u, 4u}) EXPECT_EQ(value(c), 66) << c;

  // Both machines' arrays changed outside the host, to one value and then to two.
  auto set = [&](const char* name, double v) {
    Variant werte = st->services.image().read(name);
    werte.set(0, Variant(v));
    st->services.image().declare(name, werte);
  };
  set(kZone1, 70);
  set(kHr2Zone1, 70);
  st->sessions.setPointsChanged();
  st->settle();
  for (uint64_t c : {1u, 2u, 3u, 4u}) ASSERT_EQ(value(c), 70) << c;
  set(kZone1, 81);
  set(kHr2Zone1, 82);
  st->sessions.setPointsChanged();
  st->settle();
  for (uint64_t c : {1u, 2u}) EXPECT_EQ(value(c), 81) << c;
  for (uint64_t c : {3u, 4u}) EXPECT_EQ(value(c), 82) << c;
}

}  // namespace
