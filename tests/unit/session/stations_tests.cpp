// Several stations on one host, through the client protocol with the UI loop running: set-
// points shared by stations, message boxes that close each on its own OK, a login answered
// while a box is open, tabs with panels of their own, a locked database that freezes nobody.
#include <sqlite3.h>

#include "host/core/ValueJson.h"
#include "support.h"

namespace tavrel::host::testing {
namespace {

const char* const kZone1 = "Ch1.EX1_T_heizung<.mEX1_heiz_s_1>";
const char* const kZone3 = "Ch1.EX1_T_heizung<.mEX1_heiz_s_3>";

using Seen = Outboxes::Seen;

class Stations : public HostTest {
 protected:
  json setPoints(const char* var) {
    return onUi([&] { return toJson(services->image().variables().at(var)); });
  }
};

TEST_F(Stations, AnAcceptShowsAtEveryStationAndIsNeverWrittenBackByAnother) {
  start({{"anna", 1}, {"ben", 1}});
  uint64_t a = tab(browser("anna"));
  uint64_t b = tab(browser("ben"));
  int zone3Before = setPoints(kZone3)[0].get<int>();
  ASSERT_NE(setPoints(kZone1)[0], 185);

  // A sets zone 1 to 185 and accepts; B, idle on page 1 since before, shows it at once.
  type(a, 1, "185");
  send(a, {{"t", "footer"}, {"k", 10}});
  EXPECT_TRUE(out.waitFor(b, [](const Seen& s) { return shown(s, "SollWert(1)", "value") == 185; }));
  EXPECT_EQ(setPoints(kZone1)[0], 185);

  // B changes only zone 3 and accepts: A's zone 1 stays, and A shows B's zone 3.
  type(b, 13, std::to_string(zone3Before + 7));
  send(b, {{"t", "footer"}, {"k", 10}});
  EXPECT_TRUE(out.waitFor(a, [&](const Seen& s) { return shown(s, "SollWert(13)", "value") == zone3Before + 7; }));
  EXPECT_EQ(setPoints(kZone1)[0], 185);
  EXPECT_EQ(setPoints(kZone3)[0], zone3Before + 7);
  EXPECT_EQ(shown(out.seen(b), "SollWert(1)", "value"), 185);
  for (const auto& e : auditTrail()) {
    if (e["event"] == "set-points" && e["user"] == "ben") {
      EXPECT_NE(e["zone"], 1) << e.dump();
    }
  }
}

TEST_F(Stations, EveryTabHasItsOwnPanelAndTheLoginIsTheBrowsers) {
  start({{"anna", 1}});
  std::string token = browser();
  uint64_t one = tab(token), two = tab(token);
  std::string tabOne = out.seen(one).session["tab"], tabTwo = out.seen(two).session["tab"];
  EXPECT_NE(tabOne, tabTwo);
  json title = shown(out.seen(two), "Überschrift", "text");

  send(one, {{"t", "footer"}, {"k", 6}});  // Weiter in the first tab
  EXPECT_TRUE(out.waitFor(one, [&](const Seen& s) { return shown(s, "Überschrift", "text") != title; }));
  // The second tab's panel is still on page 1: a reconnect with its key finds it so.
  uint64_t again = tab(token, tabTwo);
  EXPECT_EQ(shown(out.seen(again), "Überschrift", "text"), title);
  EXPECT_EQ(out.seen(again).session["tab"], tabTwo);

  // A login from any tab is the browser's: every tab's panel is built anew at its level.
  json body = {{"name", "anna"}, {"password", "anna-secret"}};
  // Each tab comes back over a new connection with the new cookie.
  Answer in = http([&](AnswerFn answer) { sessions->login(token, body.dump(), answer); });
  ASSERT_EQ(in.status, 200);
  for (uint64_t* c : {&one, &two}) {
    *c = reconnected(*c, in.cookieToken);
    EXPECT_TRUE(out.waitFor(*c, [](const Seen& s) { return s.session["user"] == "anna" && s.session["level"] == 1; }));
  }
  EXPECT_EQ(out.seen(two).session["tab"], tabTwo) << "the same tab, on its own panel";
  // Logging out ends it for all of them.
  Answer outAnswer = http([&](AnswerFn answer) { sessions->logout(in.cookieToken, answer); });
  ASSERT_EQ(outAnswer.status, 200);
  for (uint64_t* c : {&one, &two}) {
    *c = reconnected(*c, outAnswer.cookieToken);
    EXPECT_TRUE(out.waitFor(*c, [](const Seen& s) { return s.session["user"] == "" && s.session["level"] == 0; }));
  }
  // A key of another browser's tab gives a tab of its own.
  uint64_t stranger = tab(browser(), tabOne);
  EXPECT_NE(out.seen(stranger).session["tab"], tabOne);
}

TEST_F(Stations, ANewBrowserStartsInTheInstallationsLanguageWhateverAnotherChose) {
  start({});
  uint64_t arabic = tab(browser());
  send(arabic, {{"t", "lang"}, {"lang", "ar"}});
  EXPECT_TRUE(out.waitFor(arabic, [](const Seen& s) { return s.session["lang"] == "ar"; }));
  // The Arabic tab ran last, yet a browser that comes now gets the installation's language.
  uint64_t fresh = tab(browser());
  EXPECT_EQ(out.seen(fresh).session["lang"], "de");
}

TEST_F(Stations, AnIdleLogoutEndsTheLoginForEveryTab) {
  options.idleMinutes = 0;  // idle at the next heartbeat
  start({{"anna", 1}});
  std::string token = browser();
  uint64_t one = tab(token), two = tab(token);
  json body = {{"name", "anna"}, {"password", "anna-secret"}};
  Answer in = http([&](AnswerFn answer) { sessions->login(token, body.dump(), answer); });
  ASSERT_EQ(in.status, 200);
  one = reconnected(one, in.cookieToken);
  two = reconnected(two, in.cookieToken);
  // Every tab is told, and cut off: its cookie is worth nothing any more.
  for (uint64_t c : {one, two}) {
    EXPECT_TRUE(out.waitFor(c, [](const Seen& s) {
      for (const auto& m : s.all)
        if (m["t"] == "loggedOut" && m["reason"] == "idle") return s.closed;
      return false;
    }));
  }
  EXPECT_EQ(sessions->loginOfToken(in.cookieToken), 0u);
}

// Zone key 1 shows a box when the service view's picture is missing.
class Boxes : public HostTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Boxes, EachBoxClosesOnItsOwnOkInEitherOrder) {
  start({}, {"Tavrel/Tavrel_Look_1280.gif"});
  uint64_t a = tab(browser()), b = tab(browser());
  for (uint64_t c : {a, b}) {
    send(c, {{"t", "zoneKey"}, {"i", 1}});
    ASSERT_TRUE(out.waitFor(c, [](const Seen& s) { return s.boxes.size() == 1; }));
  }
  // Input of a station behind its box waits; the other station's does not.
  json title = shown(out.seen(a), "Überschrift", "text");
  bool aFirst = GetParam();
  uint64_t first = aFirst ? a : b, second = aFirst ? b : a;
  send(first, {{"t", "footer"}, {"k", 6}});
  send(first, {{"t", "msgboxOk"}, {"id", out.seen(first).boxes[0]}});
  EXPECT_TRUE(out.waitFor(first, [](const Seen& s) { return s.boxes.empty(); }));
  EXPECT_TRUE(out.waitFor(first, [&](const Seen& s) { return shown(s, "Überschrift", "text") != title; }))
      << "the input held behind the box goes on";
  EXPECT_EQ(out.seen(second).boxes.size(), 1u) << "the other box stays open";
  EXPECT_EQ(out.seen(second).count("msgboxClosed"), 0);

  send(second, {{"t", "msgboxOk"}, {"id", out.seen(second).boxes[0]}});
  EXPECT_TRUE(out.waitFor(second, [](const Seen& s) { return s.boxes.empty(); }));
  EXPECT_EQ(shown(out.seen(second), "Überschrift", "text"), title);
}

INSTANTIATE_TEST_SUITE_P(Order, Boxes, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "FirstAnswersFirst" : "SecondAnswersFirst"; });

TEST_F(Stations, ALoginWhosePanelShowsABoxIsAnsweredWhileTheBoxIsOpen) {
  start({{"anna", 1}}, {"Tavrel/Tavrel_knob_1280.gif"});
  std::string token = browser();
  uint64_t c = tab(token);
  // The first display already shows boxes: answer them all.
  ASSERT_TRUE(out.waitFor(c, [](const Seen& s) { return s.count("msgbox") > 0; }));
  for (;;) {
    ASSERT_TRUE(out.waitFor(c, [](const Seen& s) { return !s.boxes.empty() || s.count("snapshot") > 0; }));
    Seen s = out.seen(c);
    if (s.boxes.empty()) break;
    send(c, {{"t", "msgboxOk"}, {"id", s.boxes.back()}});
    ASSERT_TRUE(out.waitFor(c, [&](const Seen& x) { return x.count("msgboxClosed") > s.count("msgboxClosed"); }));
  }
  // The login builds the tab's panel anew, which shows a box: the answer still comes.
  json body = {{"name", "anna"}, {"password", "anna-secret"}};
  Answer a = http([&](AnswerFn answer) { sessions->login(token, body.dump(), answer); });
  EXPECT_EQ(a.status, 200);
  c = reconnected(c, a.cookieToken);
  EXPECT_TRUE(out.waitFor(c, [](const Seen& s) { return !s.boxes.empty(); }));
  // And a login of a browser with no tab connected yet answers at once.
  std::string other = browser();
  EXPECT_EQ(http([&](AnswerFn answer) { sessions->login(other, body.dump(), answer); }).status, 200);
}

TEST_F(Stations, ASaveThatMeetsALockedDatabaseWaitsWhileTheOtherStationsGoOn) {
  start({{"service", 5}});
  uint64_t a = tab(browser("service"));
  uint64_t b = tab(browser());
  send(a, {{"t", "footer"}, {"k", 4}});  // limit-entry mode
  send(a, {{"t", "click"}, {"i", 25}});
  ASSERT_TRUE(out.waitFor(a, [](const Seen& s) {
    auto limits = shown(s, "IniEingabe", "limits");
    return limits.is_object() && limits["offen"] == true;
  }));

  // Another program holds the database's write lock.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(services->tree().resolve("Tavrel\\Tavrel.mdb").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  int beats = out.seen(b).count("hb");
  send(a, {{"t", "limits"}, {"min", 12.5}, {"max", 240}, {"level", 3}});
  // B's heartbeats keep coming and B's input is served while A's save waits for the lock.
  send(b, {{"t", "footer"}, {"k", 6}});
  json title = shown(out.seen(a), "Überschrift", "text");
  EXPECT_TRUE(out.waitFor(b, [&](const Seen& s) { return shown(s, "Überschrift", "text") != title; }));
  EXPECT_TRUE(out.waitFor(b, [&](const Seen& s) { return s.count("hb") >= beats + 3; }));
  for (const auto& e : auditTrail()) EXPECT_NE(e["event"], "limits") << "the save is still waiting";

  // Once the lock goes, A's save goes through.
  ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_TRUE(out.waitFor(a, [](const Seen& s) {
    for (const auto& m : s.all)
      if (m["t"] == "audit" && m["item"]["event"] == "limits") return m["item"]["new"]["min"] == 12.5;
    return false;
  }));
  EXPECT_TRUE(out.waitFor(a, [](const Seen& s) {
    auto limits = shown(s, "IniEingabe", "limits");
    return limits.is_object() && limits["offen"] == false;
  }));
}

}  // namespace
}  // namespace tavrel::host::testing
