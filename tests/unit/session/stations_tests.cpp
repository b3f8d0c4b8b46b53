// Several stations on one host, through the client protocol with the UI loop running: set-
// points shared by stations, message boxes that close each on its own OK, a login answered
// while a box is open, tabs with panels of their own, a locked database that freezes nobody.
#include <sqlite3.h>

#include "host/core/ValueJson.h"
#include "tests/unit/session/HostTest.h"

namespace tavrel::host::testing {
namespace {

const char* const kZone1 = "Ch1.EX1_T_heizung<.mEX1_heiz_s_1>";
const char* const kZone3 = "Ch1.EX1_T_heizung<.mEX1_heiz_s_3>";

using json = nlohmann::json;
using tavrel::testing::HostTest;
using tavrel::testing::Seen;

class Stations : public HostTest {
 protected:
  json setPoints(const char* var) { return toJson(st->services.image().variables().at(var)); }
};

TEST_F(Stations, AnAcceptShowsAtEveryStationAndIsNeverWrittenBackByAnother) {
  start({{"anna", 1}, {"ben", 1}});
  uint64_t a = st->tab(st->browser("anna"));
  uint64_t b = st->tab(st->browser("ben"));
  int zone3Before = setPoints(kZone3)[0].get<int>();
  ASSERT_NE(setPoints(kZone1)[0], 185);

  // A sets zone 1 to 185 and accepts; B, idle on page 1 since before, shows it at once.
  st->type(a, 1, "185");
  st->send(a, {{"t", "footer"}, {"k", 10}});
  EXPECT_TRUE(st->waitFor(b, [](const Seen& s) { return shown(s, "SollWert(1)", "value") == 185; }));
  EXPECT_EQ(setPoints(kZone1)[0], 185);

  // B changes only zone 3 and accepts: A's zone 1 stays, and A shows B's zone 3.
  st->type(b, 13, std::to_string(zone3Before + 7));
  st->send(b, {{"t", "footer"}, {"k", 10}});
  EXPECT_TRUE(st->waitFor(a, [&](const Seen& s) { return shown(s, "SollWert(13)", "value") == zone3Before + 7; }));
  EXPECT_EQ(setPoints(kZone1)[0], 185);
  EXPECT_EQ(setPoints(kZone3)[0], zone3Before + 7);
  EXPECT_EQ(shown(st->seen(b), "SollWert(1)", "value"), 185);
  for (const auto& e : st->auditTrail()) {
    if (e["event"] == "set-points" && e["user"] == "ben") {
      EXPECT_NE(e["zone"], 1) << e.dump();
    }
  }
}

TEST_F(Stations, EveryTabHasItsOwnPanelAndTheLoginIsTheBrowsers) {
  start({{"anna", 1}});
  std::string token = st->browser();
  uint64_t one = st->tab(token), two = st->tab(token);
  std::string tabOne = st->seen(one).session["tab"], tabTwo = st->seen(two).session["tab"];
  EXPECT_NE(tabOne, tabTwo);
  json title = shown(st->seen(two), "Überschrift", "text");

  st->send(one, {{"t", "footer"}, {"k", 6}});  // Weiter in the first tab
  EXPECT_TRUE(st->waitFor(one, [&](const Seen& s) { return shown(s, "Überschrift", "text") != title; }));
  // The second tab's panel is still on page 1: a reconnect with its key finds it so.
  uint64_t again = st->tab(token, tabTwo);
  EXPECT_EQ(shown(st->seen(again), "Überschrift", "text"), title);
  EXPECT_EQ(st->seen(again).session["tab"], tabTwo);

  // A login from any tab is the browser's: every tab's panel is built anew at its level.
  json body = {{"name", "anna"}, {"password", "anna-secret"}};
  // Each tab comes back over a new connection with the new cookie.
  Answer in = st->http([&](AnswerFn answer) { st->sessions.login(token, body.dump(), answer); });
  ASSERT_EQ(in.status, 200);
  for (uint64_t* c : {&one, &two}) {
    *c = st->reconnected(*c, in.cookieToken);
    EXPECT_TRUE(st->waitFor(*c, [](const Seen& s) { return s.session["user"] == "anna" && s.session["level"] == 1; }));
  }
  EXPECT_EQ(st->seen(two).session["tab"], tabTwo) << "the same tab, on its own panel";
  // Logging out ends it for all of them.
  Answer outAnswer = st->http([&](AnswerFn answer) { st->sessions.logout(in.cookieToken, answer); });
  ASSERT_EQ(outAnswer.status, 200);
  for (uint64_t* c : {&one, &two}) {
    *c = st->reconnected(*c, outAnswer.cookieToken);
    EXPECT_TRUE(st->waitFor(*c, [](const Seen& s) { return s.session["user"] == "" && s.session["level"] == 0; }));
  }
  // A key of another browser's tab gives a tab of its own.
  uint64_t stranger = st->tab(st->browser(), tabOne);
  EXPECT_NE(st->seen(stranger).session["tab"], tabOne);
}

TEST_F(Stations, ANewBrowserStartsInTheInstallationsLanguageWhateverAnotherChose) {
  start({});
  uint64_t arabic = st->tab(st->browser());
  st->send(arabic, {{"t", "lang"}, {"lang", "ar"}});
  EXPECT_TRUE(st->waitFor(arabic, [](const Seen& s) { return s.session["lang"] == "ar"; }));
  // The Arabic tab ran last, yet a browser that comes now gets the installation's language.
  uint64_t fresh = st->tab(st->browser());
  EXPECT_EQ(st->seen(fresh).session["lang"], "de");
}

TEST_F(Stations, AnIdleLogoutEndsTheLoginForEveryTab) {
  start({{"anna", 1}});
  std::string token = st->browser();
  uint64_t one = st->tab(token), two = st->tab(token);
  json body = {{"name", "anna"}, {"password", "anna-secret"}};
  Answer in = st->http([&](AnswerFn answer) { st->sessions.login(token, body.dump(), answer); });
  ASSERT_EQ(in.status, 200);
  one = st->reconnected(one, in.cookieToken);
  two = st->reconnected(two, in.cookieToken);
  // Idle only now, at the next heartbeat: earlier, a heartbeat between the login and the
  // reconnects would turn the cookie away before the tabs are back.
  st->options.idleMinutes = 0;
  // Every tab is told, and cut off: its cookie is worth nothing any more.
  for (uint64_t c : {one, two}) {
    EXPECT_TRUE(st->waitFor(c, [](const Seen& s) {
      for (const auto& m : s.all)
        if (m["t"] == "loggedOut" && m["reason"] == "idle") return s.closed;
      return false;
    }));
  }
  EXPECT_EQ(st->sessions.loginOfToken(in.cookieToken), 0u);
}

// An operator who walked away from an open box is logged out all the same: the box is
// answered for them and the login ends with every tab told.
TEST_F(Stations, AnIdleLogoutComesWithABoxOpen) {
  start({{"anna", 1}}, {"Tavrel/Tavrel_Look_1280.gif"});
  st->answerBoxes = false;
  std::string token = st->browser("anna");
  uint64_t c = st->tab(token);
  st->send(c, {{"t", "zoneKey"}, {"i", 1}});
  ASSERT_TRUE(st->waitFor(c, [](const Seen& s) { return s.boxes.size() == 1; }));
  st->sessions.loginByToken(token)->lastInput -= std::chrono::minutes(idleMinutes + 1);
  EXPECT_TRUE(st->waitFor(c, [](const Seen& s) {
    for (const auto& m : s.all)
      if (m["t"] == "loggedOut" && m["reason"] == "idle") return s.closed && s.count("msgboxClosed") == 1;
    return false;
  }));
  EXPECT_EQ(st->sessions.loginOfToken(token), 0u);
}

// Anonymous watchers that fill the host never lock out an operator: a logged-in browser's new
// tab takes the room of the newest watcher, which is told that the host is full.
TEST_F(Stations, ALoggedInBrowsersNewTabIsLetInWhenWatchersFillTheHost) {
  start({{"anna", 1}});
  st->options.maxStations = 3;
  uint64_t first = st->tab(st->browser());
  std::string watcher = st->browser();
  uint64_t second = st->tab(watcher), third = st->tab(watcher);
  std::string anna = st->browser("anna");
  uint64_t operatorTab = st->tab(anna);
  EXPECT_TRUE(st->seen(operatorTab).session["user"] == "anna");
  auto toldFull = [](const Seen& s) { return s.closed && s.count("full") == 1; };
  EXPECT_TRUE(toldFull(st->seen(third))) << "the newest watcher makes room";
  EXPECT_FALSE(st->seen(first).closed || st->seen(second).closed);
  // Another anonymous tab finds no room: it never takes an operator's.
  uint64_t c = 100;
  st->sessions.opened(c, watcher, "");
  EXPECT_TRUE(st->waitFor(c, toldFull));
  EXPECT_FALSE(st->seen(operatorTab).closed);
}

// Zone key 1 shows a box when the service view's picture is missing.
class Boxes : public HostTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Boxes, EachBoxClosesOnItsOwnOkInEitherOrder) {
  start({}, {"Tavrel/Tavrel_Look_1280.gif"});
  st->answerBoxes = false;
  uint64_t a = st->tab(st->browser()), b = st->tab(st->browser());
  for (uint64_t c : {a, b}) {
    st->send(c, {{"t", "zoneKey"}, {"i", 1}});
    ASSERT_TRUE(st->waitFor(c, [](const Seen& s) { return s.boxes.size() == 1; }));
  }
  // Input of a station behind its box waits; the other station's does not.
  json title = shown(st->seen(a), "Überschrift", "text");
  bool aFirst = GetParam();
  uint64_t first = aFirst ? a : b, second = aFirst ? b : a;
  st->send(first, {{"t", "footer"}, {"k", 6}});
  st->send(first, {{"t", "msgboxOk"}, {"id", st->seen(first).boxes[0]}});
  EXPECT_TRUE(st->waitFor(first, [](const Seen& s) { return s.boxes.empty(); }));
  EXPECT_TRUE(st->waitFor(first, [&](const Seen& s) { return shown(s, "Überschrift", "text") != title; }))
      << "the input held behind the box goes on";
  EXPECT_EQ(st->seen(second).boxes.size(), 1u) << "the other box stays open";
  EXPECT_EQ(st->seen(second).count("msgboxClosed"), 0);

  st->send(second, {{"t", "msgboxOk"}, {"id", st->seen(second).boxes[0]}});
  EXPECT_TRUE(st->waitFor(second, [](const Seen& s) { return s.boxes.empty(); }));
  EXPECT_EQ(shown(st->seen(second), "Überschrift", "text"), title);
}

INSTANTIATE_TEST_SUITE_P(Order, Boxes, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "FirstAnswersFirst" : "SecondAnswersFirst"; });

TEST_F(Stations, ALoginWhosePanelShowsABoxIsAnsweredWhileTheBoxIsOpen) {
  start({{"anna", 1}}, {"Tavrel/Tavrel_knob_1280.gif"});
  st->answerBoxes = false;
  std::string token = st->browser();
  uint64_t c = st->tab(token);
  // The first display already shows boxes: answer them all.
  ASSERT_TRUE(st->waitFor(c, [](const Seen& s) { return s.count("msgbox") > 0; }));
  for (;;) {
    ASSERT_TRUE(st->waitFor(c, [](const Seen& s) { return !s.boxes.empty() || s.count("snapshot") > 0; }));
    Seen s = st->seen(c);
    if (s.boxes.empty()) break;
    st->send(c, {{"t", "msgboxOk"}, {"id", s.boxes.back()}});
    ASSERT_TRUE(st->waitFor(c, [&](const Seen& x) { return x.count("msgboxClosed") > s.count("msgboxClosed"); }));
  }
  // The login builds the tab's panel anew, which shows a box: the answer still comes.
  json body = {{"name", "anna"}, {"password", "anna-secret"}};
  Answer a = st->http([&](AnswerFn answer) { st->sessions.login(token, body.dump(), answer); });
  EXPECT_EQ(a.status, 200);
  c = st->reconnected(c, a.cookieToken);
  EXPECT_TRUE(st->waitFor(c, [](const Seen& s) { return !s.boxes.empty(); }));
  // And a login of a browser with no tab connected yet answers at once.
  std::string other = st->browser();
  EXPECT_EQ(st->http([&](AnswerFn answer) { st->sessions.login(other, body.dump(), answer); }).status, 200);
}

TEST_F(Stations, ASaveThatMeetsALockedDatabaseWaitsWhileTheOtherStationsGoOn) {
  start({{"service", 5}});
  uint64_t a = st->tab(st->browser("service"));
  uint64_t b = st->tab(st->browser());
  st->send(a, {{"t", "footer"}, {"k", 4}});  // limit-entry mode
  st->send(a, {{"t", "click"}, {"i", 25}});
  ASSERT_TRUE(st->waitFor(a, [](const Seen& s) {
    auto limits = shown(s, "IniEingabe", "limits");
    return limits.is_object() && limits["offen"] == true;
  }));

  // Another program holds the database's write lock.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(st->services.tree().resolve("Tavrel\\Tavrel.mdb").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  int beats = st->seen(b).count("hb");
  st->send(a, {{"t", "limits"}, {"min", 12.5}, {"max", 240}, {"level", 3}});
  // B's heartbeats keep coming and B's input is served while A's save waits for the lock.
  st->send(b, {{"t", "footer"}, {"k", 6}});
  json title = shown(st->seen(a), "Überschrift", "text");
  EXPECT_TRUE(st->waitFor(b, [&](const Seen& s) { return shown(s, "Überschrift", "text") != title; }));
  EXPECT_TRUE(st->waitFor(b, [&](const Seen& s) { return s.count("hb") >= beats + 3; }));
  for (const auto& e : st->auditTrail()) EXPECT_NE(e["event"], "limits") << "the save is still waiting";

  // Once the lock goes, A's save goes through.
  ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_TRUE(st->waitFor(a, [](const Seen& s) {
    for (const auto& m : s.all)
      if (m["t"] == "audit" && m["item"]["event"] == "limits") return m["item"]["new"]["min"] == 12.5;
    return false;
  }));
  EXPECT_TRUE(st->waitFor(a, [](const Seen& s) {
    auto limits = shown(s, "IniEingabe", "limits");
    return limits.is_object() && limits["offen"] == false;
  }));
}

}  // namespace
}  // namespace tavrel::host::testing
