// Limits saved by service stations through the client protocol, with stations on other
// machines reading their own presets meanwhile: a save writes what its operator confirmed onto
// its own machine's rows, is audited only as the database took it, and a set-point without a
// row is told, never dropped.
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <set>
#include <thread>

#include "host/screens/ScreenMessages.h"
#include "platform/system/Services.h"
#include "tests/unit/session/HostTest.h"

namespace tavrel::host::testing {
namespace {

using json = nlohmann::json;
using tavrel::testing::HostTest;
using tavrel::testing::Seen;

class Limits : public HostTest {
 protected:
  // The host's screens too: the machine switch is one of their messages.
  void startWithScreens(const std::vector<std::pair<std::string, int>>& users) {
    start(users);
    screens = addScreenMessages({st->options, st->services, st->sessions, st->users, st->audit, st->checks, nullptr});
  }
  // Max of a set-point's preset row, straight from the file (NaN: no row).
  double storedMax(const std::string& bez, int zone, int element) {
    sqlite3* db = nullptr;
    double out = std::nan("");
    if (sqlite3_open_v2(presetsFile().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* q = nullptr;
      sqlite3_prepare_v2(db, "SELECT Max FROM PRESET_DEFS WHERE machine_type = ? AND var_name = ? AND offset_or_bitno = ?",
                         -1, &q, nullptr);
      std::string var = "Ch1." + bez + "_T_heizung<.m" + bez + "_heiz_s_" + std::to_string(zone) + ">";
      sqlite3_bind_text(q, 1, bez.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(q, 2, var.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(q, 3, element);
      if (sqlite3_step(q) == SQLITE_ROW) out = sqlite3_column_double(q, 0);
      sqlite3_finalize(q);
    }
    sqlite3_close(db);
    return out;
  }
  void presetsSql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(presetsFile().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  std::string presetsFile() { return st->services.tree().resolve("Tavrel\\Tavrel.mdb"); }
  void openLimitEntry(uint64_t c, int slot) {
    st->send(c, {{"t", "footer"}, {"k", 4}});
    st->send(c, {{"t", "click"}, {"i", slot}});
    ASSERT_TRUE(st->waitFor(c, [](const Seen& s) {
      auto limits = shown(s, "IniEingabe", "limits");
      return limits.is_object() && limits["offen"] == true;
    }));
  }
  std::vector<json> trail(const std::string& event) {
    std::vector<json> out;
    for (const auto& e : st->auditTrail())
      if (e["event"] == event) out.push_back(e);
    return out;
  }
  std::unique_ptr<ScreenRoom> screens;  // goes before the harness it was added to
};

// Station A opens the limit entry on EX1; B switches to HR2 (which reads HR2's presets); A saves
// Max 272 for zone 1. Then the other way round, B saving on HR2 after A read EX1 again.
TEST_F(Limits, ASaveWritesItsOwnMachinesRowsWhateverAnotherStationReadMeanwhile) {
  startWithScreens({{"service", 5}, {"sara", 5}});
  uint64_t a = st->tab(st->browser("service"));
  uint64_t b = st->tab(st->browser("sara"));
  openLimitEntry(a, 1);
  st->send(b, {{"t", "machine"}, {"n", 2}});
  ASSERT_TRUE(st->waitFor(b, [](const Seen& s) {
    return s.session.is_object() && s.count("snapshot") >= 2;
  }));
  st->send(a, {{"t", "limits"}, {"min", 0}, {"max", 272}, {"level", 1}});
  ASSERT_TRUE(st->waitFor(a, [](const Seen& s) {
    auto limits = shown(s, "IniEingabe", "limits");
    return limits.is_object() && limits["offen"] == false;
  }));
  EXPECT_EQ(storedMax("EX1", 1, 0), 272) << "A's save is in EX1's row";
  EXPECT_EQ(storedMax("HR2", 1, 0), 250) << "and nowhere else";
  auto saved = trail("limits");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["new"]["max"], 272);
  EXPECT_TRUE(trail("limits-failed").empty());

  // B on HR2 saves while A's panel (EX1) was the last to read presets.
  openLimitEntry(b, 7);  // zone 2, set-point 1
  st->send(a, {{"t", "footer"}, {"k", 6}});  // A reads EX1's presets for page 2
  ASSERT_TRUE(st->waitFor(a, [](const Seen& s) { return s.count("delta") > 0; }));
  st->send(b, {{"t", "limits"}, {"min", 0}, {"max", 261}, {"level", 1}});
  ASSERT_TRUE(st->waitFor(b, [](const Seen& s) {
    auto limits = shown(s, "IniEingabe", "limits");
    return limits.is_object() && limits["offen"] == false;
  }));
  EXPECT_EQ(storedMax("HR2", 2, 0), 261);
  EXPECT_EQ(storedMax("EX1", 2, 0), 250);
  EXPECT_EQ(trail("limits").size(), 2u);
}

// A set-point with no row: the technician is told in a box of the station's language, the
// error list names it, the trail records the failure, and nothing is written.
TEST_F(Limits, ASaveForASetPointWithoutARowIsToldAndAuditedAsFailed) {
  startWithScreens({{"service", 5}});
  presetsSql("DELETE FROM PRESET_DEFS WHERE machine_type = 'EX1' AND var_name = 'Ch1.EX1_T_heizung<.mEX1_heiz_s_1>' "
             "AND offset_or_bitno = 0");
  st->answerBoxes = false;  // the technician reads the box and answers it below
  uint64_t a = st->tab(st->browser("service"));
  openLimitEntry(a, 1);
  int boxes = st->seen(a).count("msgbox");
  // A row that is not there has no absolute bounds: only its level can be given.
  st->send(a, {{"t", "limits"}, {"min", 0}, {"max", 0}, {"level", 3}});
  ASSERT_TRUE(st->waitFor(a, [&](const Seen& s) { return s.count("msgbox") > boxes; }));
  std::string text = st->seen(a).last("msgbox")["text"];
  std::set<std::string> texts;
  for (const char* lang : {"de", "en", "ar"}) texts.insert(textStore().lookup(lang, "Standard.15004").value_or("?"));
  EXPECT_TRUE(texts.count(text)) << text;
  EXPECT_NE(text.find("Grenzwerte nicht gespeichert"), std::string::npos) << "in the installation's language: " << text;
  EXPECT_TRUE(std::isnan(storedMax("EX1", 1, 0)));
  uint64_t box = st->seen(a).boxes.back();
  st->send(a, {{"t", "msgboxOk"}, {"id", box}});
  ASSERT_TRUE(st->waitFor(a, [&](const Seen& s) {
    for (const auto& m : s.all)
      if (m["t"] == "audit" && m["item"]["event"] == "limits-failed") return true;
    return false;
  }));
  auto failed = trail("limits-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0]["reason"].get<std::string>().find("no preset row"), std::string::npos) << failed[0].dump();
  EXPECT_TRUE(trail("limits").empty());
  bool listed = false;
  for (const auto& r : st->services.reports()) listed = listed || r.description.find("no preset row") != std::string::npos;
  EXPECT_TRUE(listed) << "the error list names the set-point";
}

// An accept while another program holds the preset database: the check waits in the
// accepting station's procedure only, another station's input is answered meanwhile, and when
// the lock stays the refusal names the lock, not a missing row.
TEST_F(Limits, AWriteCheckThatMeetsALockedDatabaseHoldsUpNobodyAndSaysItIsLocked) {
  start({{"anna", 1}, {"ben", 1}});
  uint64_t a = st->tab(st->browser("anna"));
  uint64_t b = st->tab(st->browser("ben"));
  json title = shown(st->seen(b), "Überschrift", "text");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(presetsFile().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  st->type(a, 1, "185");
  st->send(a, {{"t", "footer"}, {"k", 10}});
  auto t0 = std::chrono::steady_clock::now();
  st->send(b, {{"t", "footer"}, {"k", 6}});  // B turns the page while A's check waits
  EXPECT_TRUE(st->waitFor(b, [&](const Seen& s) { return shown(s, "Überschrift", "text") != title; }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << "B is not held by A's check";
  EXPECT_TRUE(trail("write-refused").empty()) << "A's check still waits for the lock";
  EXPECT_TRUE(st->runUntil([&] { return !trail("write-refused").empty(); }));
  ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto refused = trail("write-refused");
  ASSERT_FALSE(refused.empty());
  EXPECT_NE(refused[0]["reason"].get<std::string>().find("locked by another program"), std::string::npos)
      << refused[0].dump();
  EXPECT_TRUE(trail("set-points").empty()) << "nothing written that was not checked";
  std::set<std::string> texts;
  for (const char* lang : {"de", "en", "ar"}) texts.insert(textStore().lookup(lang, "Standard.15021").value_or("?"));
  EXPECT_TRUE(st->waitFor(a, [&](const Seen& s) {
    for (const auto& m : s.all)
      if (m["t"] == "msgbox" && texts.count(m.value("text", ""))) return true;
    return false;
  })) << "A is told the database could not be read";
}

// A level lowered in the users file (by the users command of another process) counts at the
// very next write, before the host's own look at the file has brought the login in line.
TEST_F(Limits, ALevelLoweredInTheUsersFileCountsAtTheNextWrite) {
  start({{"anna", 1}});
  uint64_t a = st->tab(st->browser("anna"));
  host::UserStore other(st->services.tree().resolve("Host\\users.json"));
  other.load();
  ASSERT_TRUE(other.setLevel("anna", 0));
  st->type(a, 1, "186");
  st->send(a, {{"t", "footer"}, {"k", 10}});
  EXPECT_TRUE(st->runUntil([&] { return !trail("write-refused").empty(); }));
  auto refused = trail("write-refused");
  ASSERT_FALSE(refused.empty());
  EXPECT_NE(refused[0]["reason"].get<std::string>().find("the station has 0"), std::string::npos) << refused[0].dump();
  EXPECT_TRUE(trail("set-points").empty());
}

}  // namespace
}  // namespace tavrel::host::testing
