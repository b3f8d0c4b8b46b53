// Rights checked when a write is made: a station's open panel loaded its presets earlier;
// what it writes is checked against the database as it is now and the station's level now.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <fstream>

#include "platform/basic/Convert.h"
#include "platform/runtime/TextStore.h"
#include "tests/unit/session/Stations.h"

using namespace tavrel;
using tavrel::testing::Stations;

namespace {

const char* const kZone1 = "Ch1.EX1_T_heizung<.mEX1_heiz_s_1>";

void sql(const Stations& st, const std::string& statement) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((st.copy.root / "Tavrel" / "Tavrel.mdb").c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

std::string auditText(const Stations& st) {
  std::ifstream in(st.copy.root / "Host" / "audit.log");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

class Writes : public ::testing::Test {
 protected:
  double machine(int element) { return CDbl(st.services.image().read(kZone1).at(element)); }

  // Types a value into set-point 1 of zone 1 and accepts it, as an operator would.
  void typeAndAccept(host::Session& s, const std::string& digits) {
    st.input(s, R"({"t":"click","i":1})");
    st.input(s, R"({"t":"keypad","k":"clear"})");
    for (char d : digits) st.input(s, std::string(R"({"t":"keypad","k":")") + d + "\"}");
    st.input(s, R"({"t":"keypad","k":"enter"})");
    st.input(s, R"({"t":"footer","k":10})");
  }

  bool toldRefusal(uint64_t connection) {
    for (const auto& m : st.sentTo(connection))
      if (m.find("\"t\":\"msgbox\"") != std::string::npos && m.find("15020") == std::string::npos) {
        for (const auto& lang : textStore().languages())
          if (auto t = textStore().lookup(lang, "Standard.15020"); t && m.find(*t) != std::string::npos) return true;
      }
    return false;
  }

  Stations st{TAVREL_TEST_TREE, TAVREL_TEST_MODULE};
};

TEST_F(Writes, AnAllowedValueIsWritten) {
  host::Session& op = st.station(1, "op", 1);
  typeAndAccept(op, "77");
  EXPECT_EQ(machine(0), 77);
  EXPECT_EQ(auditText(st).find("write-refused"), std::string::npos);
}

// Each row of the database changed under the open panel of a level-1 operator.
TEST_F(Writes, RightsChangedUnderAnOpenPanelAreCheckedAtTheWrite) {
  struct Case {
    const char* name;
    const char* change;
    const char* digits;
  };
  const Case cases[] = {
      {"level raised from 1 to 5", "UPDATE PRESET_DEFS SET Pass = 5", "77"},
      {"maximum lowered from 250 to 100", "UPDATE PRESET_DEFS SET Max = 100", "200"},
      {"row removed", "DELETE FROM PRESET_DEFS", "77"},
      {"row with an empty level", "UPDATE PRESET_DEFS SET Pass = NULL", "77"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stations fresh{TAVREL_TEST_TREE, TAVREL_TEST_MODULE};
    host::Session& op = fresh.station(1, "op", 1);
    double before = CDbl(fresh.services.image().read(kZone1).at(0));
    sql(fresh, std::string(c.change) + " WHERE machine_type = 'EX1' AND var_name = '" + kZone1 +
                   "' AND offset_or_bitno = 0");
    fresh.input(op, R"({"t":"click","i":1})");
    fresh.input(op, R"({"t":"keypad","k":"clear"})");
    for (const char* d = c.digits; *d; ++d) fresh.input(op, std::string(R"({"t":"keypad","k":")") + *d + "\"}");
    fresh.input(op, R"({"t":"keypad","k":"enter"})");
    fresh.input(op, R"({"t":"footer","k":10})");
    fresh.settle();
    EXPECT_EQ(CDbl(fresh.services.image().read(kZone1).at(0)), before) << "the machine keeps its value";
    EXPECT_NE(auditText(fresh).find("write-refused"), std::string::npos);
  }
}

TEST_F(Writes, ARefusalIsToldInTheStationsLanguageAndOthersStillWrite) {
  host::Session& op = st.station(1, "op", 1);
  sql(st, std::string("UPDATE PRESET_DEFS SET Pass = 5 WHERE var_name = '") + kZone1 + "' AND offset_or_bitno = 0");
  st.input(op, R"({"t":"lang","lang":"en"})");
  double before = machine(0);
  typeAndAccept(op, "88");
  st.settle();
  EXPECT_EQ(machine(0), before);
  EXPECT_TRUE(toldRefusal(1));
  // The service level may write the set-point even without a row (whose panel knows no
  // limits but 0 to 0 until the presets tool gives it one).
  sql(st, std::string("DELETE FROM PRESET_DEFS WHERE var_name = '") + kZone1 + "' AND offset_or_bitno = 0");
  host::Session& service = st.station(2, "service", 5);
  typeAndAccept(service, "0");
  EXPECT_EQ(machine(0), 0);
}

TEST_F(Writes, OpenPanelsTakeChangedLevelsAtOnce) {
  host::Session& op = st.station(1, "op", 1);
  auto enabled = [&] {
    st.forget();
    st.input(op, R"({"t":"click","i":1})");
    bool open = false;
    for (const auto& m : st.sentTo(1)) open = open || m.find("\"offen\":true") != std::string::npos;
    st.input(op, R"({"t":"keypad","k":"close"})");
    return open;
  };
  EXPECT_TRUE(enabled());
  sql(st, std::string("UPDATE PRESET_DEFS SET Pass = 5 WHERE var_name = '") + kZone1 + "' AND offset_or_bitno = 0");
  st.sessions.heartbeat();
  st.settle();
  EXPECT_FALSE(enabled()) << "the set-point is locked on the open panel";
}

// Another station's accept reaches a watching panel as one delta with the new values only:
// its footer was locked and unlocked on the way back to what its browser shows, and is not
// sent again. The bar's colour against the new set-point comes in it too, so that the next
// tick has nothing left to send.
TEST_F(Writes, ARemoteWriteCostsAnotherPanelOneMessageWithoutItsUnchangedFooter) {
  host::Session& writer = st.station(1, "op", 1);
  host::Session& watcher = st.station(2, "op2", 1);
  st.settle();
  // The set-point moves onto the actual value: the bar turns from "too cold" to "in tolerance".
  const long actual = std::lround(CDbl(st.services.image().read("Ch1.EX1_T_heizung<.mEX1_heiz_l_1>").at(4)));
  ASSERT_LE(actual, machine(0) - machine(1)) << "too cold before";
  st.forget();
  typeAndAccept(writer, std::to_string(actual));
  st.settle();
  ASSERT_EQ(machine(0), actual);
  std::vector<std::string> got = st.sentTo(2);
  ASSERT_EQ(got.size(), 1u) << (got.empty() ? "" : got.back());
  nlohmann::json delta = nlohmann::json::parse(got[0]);
  EXPECT_EQ(delta["t"], "delta");
  ASSERT_TRUE(delta["changes"].contains("SollWert(1)")) << got[0];
  EXPECT_EQ(delta["changes"]["SollWert(1)"], (nlohmann::json{{"value", actual}})) << got[0];
  EXPECT_TRUE(delta["changes"].contains("Balken(1)")) << got[0];
  EXPECT_FALSE(delta["changes"].contains("Fußzeile")) << got[0];
  st.forget();
  st.sessions.refreshNow(watcher);
  st.settle();
  EXPECT_TRUE(st.sentTo(2).empty()) << st.sentTo(2).front();
}

// The stations watching one page are sent the same text, made once: one buffer handed to
// each station's queue. A watcher with a pending edit of its own is not sent theirs: it keeps
// its edit and is told of the change under it; the writer's own differs too.
TEST_F(Writes, WatchersOfOnePageGetTheSameDelta) {
  host::Session& writer = st.station(1, "op", 1);
  st.station(2, "a", 1);
  st.station(3, "b", 1);
  host::Session& editor = st.station(4, "c", 1);
  st.station(5, "d", 1);
  st.input(editor, R"({"t":"click","i":1})");
  st.input(editor, R"({"t":"keypad","k":"clear"})");
  for (const char* k : {"6", "6", "enter"}) st.input(editor, std::string(R"({"t":"keypad","k":")") + k + "\"}");
  st.settle();
  st.forget();
  typeAndAccept(writer, "78");
  st.settle();
  ASSERT_EQ(st.sentTo(2).size(), 1u);
  EXPECT_EQ(st.sentTo(2), st.sentTo(3));
  EXPECT_EQ(st.sentTo(2), st.sentTo(5));
  ASSERT_EQ(st.deltaTexts[2].size(), 1u);
  for (uint64_t c : {3u, 5u}) {
    ASSERT_EQ(st.deltaTexts[c].size(), 1u) << c;
    EXPECT_EQ(st.deltaTexts[c][0], st.deltaTexts[2][0]) << c << " shares the one text";
  }
  auto shown = [&](uint64_t c, const char* control) { return Stations::shown(st.seen(c), control, "value"); };
  for (uint64_t c : {2u, 3u, 5u}) EXPECT_EQ(shown(c, "SollWert(1)"), 78) << c;
  EXPECT_EQ(shown(4, "SollWert(1)"), 66) << "the editor keeps its own edit";
  EXPECT_TRUE(st.sessions.facts(editor).changePending);
  EXPECT_GT(st.seen(4).count("overtaken"), 0) << "it is told of the change under its edit";
  for (const auto& t : st.deltaTexts[4]) EXPECT_NE(t, st.deltaTexts[2][0]);
  for (const auto& t : st.deltaTexts[1]) EXPECT_NE(t, st.deltaTexts[2][0]);
}

// The texts are shared between stations, their writes are not: two stations on EX1 and two
// on HR2, each pair with a writer and a watcher. Each write lands on its own machine only,
// each watcher shows its own machine's value, and a write on one machine sends the other
// machine's stations nothing.
TEST_F(Writes, StationsOnTwoMachinesEachWriteTheirOwnAndSeeTheirOwn) {
  const char* const kHr2Zone1 = "Ch1.HR2_T_heizung<.mHR2_heiz_s_1>";
  host::Session& ex1Writer = st.station(1, "op", 1);
  st.station(2, "a", 1);
  host::Session& hr2Writer = st.station(3, "op3", 1);
  host::Session& hr2Watcher = st.station(4, "b", 1);
  for (host::Session* s : {&hr2Writer, &hr2Watcher}) {
    s->machine = 2;
    st.sessions.buildPanel(*s);
    st.sessions.publisher().sendSnapshot(*s);
  }
  st.settle();
  auto hr2 = [&] { return CDbl(st.services.image().read(kHr2Zone1).at(0)); };
  auto shown = [&](uint64_t c) { return Stations::shown(st.seen(c), "SollWert(1)", "value"); };
  const double hr2Before = hr2();

  st.forget();
  typeAndAccept(ex1Writer, "77");
  st.settle();
  EXPECT_EQ(machine(0), 77);
  EXPECT_EQ(hr2(), hr2Before) << "EX1's write stays on EX1";
  EXPECT_EQ(shown(2), 77);
  EXPECT_EQ(shown(4), hr2Before);
  for (uint64_t c : {3u, 4u})
    for (const auto& m : st.sentTo(c)) EXPECT_EQ(m.find("SollWert"), std::string::npos) << c << ": " << m;

  st.forget();
  typeAndAccept(hr2Writer, "66");
  st.settle();
  EXPECT_EQ(hr2(), 66);
  EXPECT_EQ(machine(0), 77) << "HR2's write stays on HR2";
  EXPECT_EQ(shown(4), 66);
  EXPECT_EQ(shown(3), 66);
  EXPECT_EQ(shown(2), 77);
  EXPECT_EQ(shown(1), 77);
  for (uint64_t c : {1u, 2u})
    for (const auto& m : st.sentTo(c)) EXPECT_EQ(m.find("SollWert"), std::string::npos) << c << ": " << m;
  // The same value on both machines is one shared state, and still each machine's own write.
  st.forget();
  typeAndAccept(hr2Writer, "77");
  st.settle();
  EXPECT_EQ(hr2(), 77);
  EXPECT_EQ(shown(4), 77);
  typeAndAccept(ex1Writer, "55");
  st.settle();
  EXPECT_EQ(machine(0), 55);
  EXPECT_EQ(hr2(), 77);
  EXPECT_EQ(shown(2), 55);
  EXPECT_EQ(shown(4), 77);
}

// A write on one machine costs the other machine's panels nothing: they do not read their
// set-points again. HR2's value is changed in the image without a write, which only a panel
// that reads again would show; a change of every machine's set-points then shows it.
TEST_F(Writes, AWriteOnOneMachineIsReadOnlyByThePanelsOfThatMachine) {
  const char* const kHr2Zone1 = "Ch1.HR2_T_heizung<.mHR2_heiz_s_1>";
  host::Session& ex1Writer = st.station(1, "op", 1);
  st.station(2, "a", 1);
  host::Session& hr2Watcher = st.station(3, "b", 1);
  hr2Watcher.machine = 2;
  st.sessions.buildPanel(hr2Watcher);
  st.sessions.publisher().sendSnapshot(hr2Watcher);
  st.settle();
  auto shown = [&](uint64_t c) { return Stations::shown(st.seen(c), "SollWert(1)", "value"); };
  Variant hr2 = st.services.image().read(kHr2Zone1);
  const double before = CDbl(hr2.at(0));
  hr2.set(0, Variant(before + 11));
  st.services.image().declare(kHr2Zone1, hr2);  // unnoticed by the host

  st.forget();
  typeAndAccept(ex1Writer, "77");
  st.settle();
  EXPECT_EQ(shown(2), 77);
  EXPECT_EQ(shown(3), before) << "HR2's panel did not read its set-points for EX1's write";
  EXPECT_TRUE(st.sentTo(3).empty()) << st.sentTo(3).front();

  st.sessions.setPointsChanged();
  st.settle();
  EXPECT_EQ(shown(3), before + 11);
  EXPECT_EQ(shown(2), 77);
}
