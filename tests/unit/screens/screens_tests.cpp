// The screens' messages: who may do what, what every station sees, and what is audited.
#include <gtest/gtest.h>

#include <map>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "TempDir.h"
#include "host/screens/Screens.h"

using namespace tavrel;
using namespace tavrel::screens;

namespace {

// Records what the screens send and audit; two stations, German and English.
struct FakeLink : StationLink {
  // Grows in order of sending for the whole test, so tests that look at one step alone clear it
  // first.
  std::vector<std::pair<uint64_t, json>> sent;
  std::vector<std::pair<std::string, json>> audited;
  std::vector<std::pair<uint64_t, int>> switched;
  // Holds the two logged-in stations the constructor puts in. The fixture's third station is left
  // out, so it gets only what is addressed to it directly.
  std::vector<Station> all;
  void send(uint64_t session, const json& msg) override { sent.emplace_back(session, msg); }
  std::vector<Station> stations() override { return all; }
  // The entry comes in by value, so the user name can be added here and checked together with the
  // rest of the entry.
  void audit(const Station& by, const std::string& event, json entry) override {
    entry["user"] = by.user;
    audited.emplace_back(event, entry);
  }
  std::string text(const std::string& lang, const std::string& ref) override {
    if (ref == "Tavrel.21") return lang == "de" ? "Heizung defekt" : "Heater failure";
    return "";
  }
  void switchMachine(uint64_t session, int machine) override { switched.emplace_back(session, machine); }
  // The answers of costly requests come from their threads; run() hands them to this thread.
  std::mutex m;
  // Filled from the threads of the costly requests and emptied by run(), both under m.
  std::vector<std::function<void()>> posted;
  void later(std::function<void()> task) override {
    std::lock_guard lock(m);
    posted.push_back(std::move(task));
  }
  // Parsed back into JSON, so answers sent as ready text land in the same list as the others and
  // of() finds both kinds.
  void sendText(uint64_t session, std::string text) override { send(session, json::parse(text)); }
  // Takes the tasks out under the lock but runs them after releasing it: a task that calls later()
  // would otherwise lock m a second time on the same thread. The count tells settle() whether
  // another round is needed.
  size_t run() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(m);
      tasks.swap(posted);
    }
    for (auto& t : tasks) t();
    return tasks.size();
  }
  std::vector<std::string> reports;
  void report(const std::string& text) override { reports.push_back(text); }
  // Copies one station's messages of one type, oldest first. A message without "t" counts as type
  // "".
  std::vector<json> of(uint64_t session, const std::string& type) {
    std::vector<json> out;
    for (auto& [s, m] : sent)
      if (s == session && m.value("t", "") == type) out.push_back(m);
    return out;
  }
};

// Users in memory; the "hash" is the password itself.
struct FakeUsers : UserAdmin {
  // Name to level and password. The entry for anna is planted directly, so its one-letter password
  // bypasses the minimum length that save() enforces.
  std::map<std::string, std::pair<int, std::string>> users{{"service", {5, "secret"}}, {"anna", {1, "a"}}};
  std::vector<UserInfo> list() override {
    std::vector<UserInfo> out;
    for (auto& [n, u] : users) out.push_back({n, u.first});
    return out;
  }
  std::optional<UserInfo> find(const std::string& name) override {
    auto it = users.find(name);
    if (it == users.end()) return std::nullopt;
    return UserInfo{name, it->second.first};
  }
  // Throws before touching the map, so a refused password leaves an existing user as it was. A
  // known name is overwritten, level and password both.
  void save(const std::string& name, int level, const std::string& password) override {
    if (password.size() < 4) throw std::runtime_error("the password is too short");
    users[name] = {level, password};
  }
  void setLevel(const std::string& name, int level) override { users.at(name).first = level; }
  bool remove(const std::string& name) override { return users.erase(name) == 1; }
  // Calls done exactly once on each path and before returning. The flag in the outcome tells the
  // two failures apart: true for a wrong old password, false for a new one that save() rejects.
  // The level is carried over unchanged.
  void changePassword(const std::string& name, const std::string& old, const std::string& fresh, const std::string&,
                      std::function<void(PasswordOutcome)> done) override {
    if (!users.count(name) || users[name].second != old) return done({true, "wrong password"});
    try {
      save(name, users[name].first, fresh);
    } catch (const std::exception& e) {
      return done({false, e.what()});
    }
    done({});
  }
};

// Name of a zone's live value in the process image: live(8) gives
// "Ch1.EX1_T_heizung<.mEX1_heiz_l_8>".
std::string live(int zone) { return "Ch1.EX1_T_heizung<.mEX1_heiz_l_" + std::to_string(zone) + ">"; }

struct ScreensFixture : ::testing::Test {
  TempDir dir;
  ProcessImage image;
  FakeLink link;
  FakeUsers users;
  std::unique_ptr<Screens> screens;
  // Bit n stands for key n: 0xffe has bits 1 to 11 set and bit 0 clear.
  static constexpr uint32_t kAllKeys = 0xffe;  // keys 1..11 take input
  // Levels 5, 1 and 0 cover a user administrator, an ordinary user and a station without a login,
  // which is marked by the empty user name.
  Station service{1, "service", 5, "de", 1, 1, "10.0.0.1", kAllKeys}, anna{2, "anna", 1, "en", 1, 1, "10.0.0.2", kAllKeys},
      nobody{3, "", 0, "de", 1, 1, "10.0.0.3", kAllKeys};
  // Milliseconds, moved by hand and passed into each call, so the time limits under test don't
  // depend on how fast the test runs.
  int64_t now = 1'700'000'000'000;

  // Fills the image before Screens is built, so the machine count, the names and all 24 zones are
  // there from the start. Every zone begins without a fault at 200 degrees, equal to its setpoint.
  ScreensFixture() {
    image.declare("parameter<.maschinenanzahl>", Variant(int16_t{2}));
    image.declare("parameter<.maschinenbez_1>", Variant(std::string("EX1")));
    image.declare("parameter<.maschinenbez_2>", Variant(std::string("HR2")));
    for (int z = 1; z <= 24; ++z) {
      // The setpoint 200.0 and a tolerance of 10.0 give the lower limit of 190 that the trend test
      // expects.
      image.declare("Ch1.EX1_T_heizung<.mEX1_heiz_s_" + std::to_string(z) + ">",
                    Variant(std::vector<Variant>{200.0, 10.0, 10.0, 8.0, 60.0, 0.0}));
      setLive(z, 0, 1, 200);
    }
    link.all = {service, anna};
    screens = std::make_unique<Screens>(link, image, users,
                                        ScreenSettings{dir.file("Host/history.db"), dir.file("none.mdb"), 30, 10'000});
  }
  // Declares the same name again with a new value, which is how the tests change a zone while
  // Screens is running. The last element is the output, fixed at 40; the trend test reads it back.
  void setLive(int zone, int fault, int state, double actual) {
    image.declare(live(zone), Variant(std::vector<Variant>{Variant(int16_t(fault)), Variant(int16_t(state)),
                                                           Variant(int16_t{0}), Variant(int16_t{0}), Variant(actual),
                                                           Variant(int16_t{40})}));
  }
  // Handles a message and waits for the answers of its costly requests.
  bool handle(const Station& s, json msg) {
    // The result says only whether the message belongs to the screens. A refused request still
    // returns true; the refusal itself arrives as a message, which refused() looks for.
    bool mine = screens->handle(s, msg, now);
    settle();
    return mine;
  }
  // Waits for the worker threads, then runs what they posted, and repeats until a round finds
  // nothing posted, since a posted task may start further work. After this the answers are in
  // link.sent.
  void settle() {
    do EXPECT_TRUE(screens->work().waitIdle(std::chrono::seconds(10)));
    while (link.run() > 0);
  }
  // Judges by the latest screenResult only. No such message at all counts as not refused, so an
  // older one left in link.sent can still decide the result.
  bool refused(uint64_t session) {
    auto r = link.of(session, "screenResult");
    return !r.empty() && r.back()["ok"] == false;
  }
};

}  // namespace

// The cases share one fixture and run in order, so later ones build on earlier ones: "bert" must
// have been added before creating him again can be refused, and the wrong old password must leave
// "a" valid for the case after it.
TEST_F(ScreensFixture, WhoMayDoWhat) {
  struct Case {
    const char* what;
    Station* by;
    json msg;
    bool refused;
  };
  std::vector<Case> cases = {
      {"acknowledge without a login", &nobody, {{"t", "ack"}, {"all", true}}, true},
      {"acknowledge at level 1", &anna, {{"t", "ack"}, {"all", true}}, false},
      {"acknowledge with nothing named", &anna, {{"t", "ack"}}, true},
      {"acknowledge a bad id", &anna, {{"t", "ack"}, {"id", "x"}}, true},
      {"acknowledge all, not a boolean", &anna, {{"t", "ack"}, {"all", "yes"}}, true},
      {"acknowledge all, false", &anna, {{"t", "ack"}, {"all", false}}, true},
      {"training fault at level 1", &anna, {{"t", "trainingFault"}, {"zone", 3}, {"fault", 2}}, true},
      {"training fault at level 5", &service, {{"t", "trainingFault"}, {"zone", 3}, {"fault", 2}}, false},
      {"training fault, zone 25", &service, {{"t", "trainingFault"}, {"zone", 25}, {"fault", 2}}, true},
      {"user list at level 1", &anna, {{"t", "users"}}, true},
      {"add a user at level 1", &anna, {{"t", "userSave"}, {"name", "x"}, {"level", 5}, {"password", "pppp"}}, true},
      {"add a user at level 5", &service, {{"t", "userSave"}, {"name", "bert"}, {"level", 2}, {"password", "pppp"}}, false},
      {"a new user without a password", &service, {{"t", "userSave"}, {"name", "carl"}, {"level", 2}}, true},
      {"a level of 6", &service, {{"t", "userSave"}, {"name", "bert"}, {"level", 6}}, true},
      {"a short password", &service, {{"t", "userSave"}, {"name", "dora"}, {"level", 1}, {"password", "p"}}, true},
      {"Anlegen of an existing name", &service,
       {{"t", "userSave"}, {"name", "bert"}, {"level", 0}, {"password", "pppp"}, {"create", true}}, true},
      {"Anlegen of a new name", &service,
       {{"t", "userSave"}, {"name", "emil"}, {"level", 1}, {"password", "pppp"}, {"create", true}}, false},
      {"remove oneself", &service, {{"t", "userRemove"}, {"name", "service"}}, true},
      {"remove nobody", &service, {{"t", "userRemove"}, {"name", "zed"}}, true},
      {"own password, wrong old one", &anna, {{"t", "password"}, {"old", "b"}, {"new", "longer"}}, true},
      {"own password", &anna, {{"t", "password"}, {"old", "a"}, {"new", "longer"}}, false},
      {"own password without a login", &nobody, {{"t", "password"}, {"old", ""}, {"new", "longer"}}, true},
      {"machine 3 of 2", &anna, {{"t", "machine"}, {"n", 3}}, true},
  };
  std::vector<std::tuple<int, int, int>> faults;
  // Stands in for the machine side and accepts everything, so a refusal in the table comes from
  // the checks made before this call.
  screens->trainingFault = [&](int m, int z, int f) {
    faults.emplace_back(m, z, f);
    return true;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, refused() could pick up the answer to an earlier case.
    link.sent.clear();
    now += 1000;  // password hashes are spaced a second apart
    EXPECT_TRUE(handle(*c.by, c.msg));
    EXPECT_EQ(refused(c.by->session), c.refused);
  }
  EXPECT_FALSE(handle(anna, {{"t", "footer"}, {"k", 1}})) << "not a screen's message";
  // Three cases ask for a training fault; the one at level 1 and the one for zone 25 must not get
  // this far.
  ASSERT_EQ(faults.size(), 1u);
  // The message names zone 3 and fault 2 only; machine 1 comes from the station that sent it.
  EXPECT_EQ(faults[0], std::make_tuple(1, 3, 2));
  // Still the level he was created with: neither the request for level 6 nor the second creation
  // with level 0 changed him.
  EXPECT_EQ(users.users["bert"].first, 2);
  EXPECT_EQ(users.users["anna"].second, "longer");
  std::vector<std::string> events;
  for (auto& [e, entry] : link.audited) events.push_back(e);
  // In table order: the fault, bert, emil, then both password attempts. A wrong old password is
  // audited, while requests refused for level or form are not, and neither is acknowledging all
  // when no alarm is open.
  EXPECT_EQ(events, (std::vector<std::string>{"training-fault", "user-created", "user-created",
                                              "password-change-refused", "password-changed"}));
}

// A fault raised on the machine reaches both stations in their languages; an acknowledgement
// on one is audited with its user and reaches the other.
TEST_F(ScreensFixture, AlarmSeenAndAcknowledgedEverywhere) {
  // Only changes the image; the alarm arises when the following tick reads it.
  setLive(8, 2, 2, 150);
  screens->tick(now);
  auto de = link.of(1, "alarm"), en = link.of(2, "alarm");
  ASSERT_EQ(de.size(), 1u);
  ASSERT_EQ(en.size(), 1u);
  EXPECT_EQ(de[0]["item"]["text"], "Heizung defekt");
  EXPECT_EQ(en[0]["item"]["text"], "Heater failure");
  EXPECT_EQ(de[0]["item"]["page"], 2);
  EXPECT_EQ(de[0]["new"], true);
  // Taken from the message, as a station would do it, because the acknowledgement has to name the
  // alarm by this id.
  int64_t id = de[0]["item"]["id"];

  link.sent.clear();
  now += 1000;
  handle(anna, {{"t", "ack"}, {"id", id}});
  // Exactly one entry, although two stations show the alarm.
  ASSERT_EQ(link.audited.size(), 1u);
  EXPECT_EQ(link.audited[0].first, "alarm-ack");
  EXPECT_EQ(link.audited[0].second["user"], "anna");
  EXPECT_EQ(link.audited[0].second["alarms"][0]["zone"], 8);
  auto seen = link.of(1, "alarm");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["item"]["state"], "ack-active");
  EXPECT_EQ(seen[0]["item"]["by"], "anna");
  // The same alarm changing state is sent as an update, so a station can tell it from a freshly
  // raised one.
  EXPECT_EQ(seen[0]["new"], false);

  // A station that comes later gets the whole list, the open alarm first.
  link.sent.clear();
  // This station isn't in link.all and has received nothing so far; the list has to carry the
  // acknowledged state by itself.
  screens->greet(nobody);
  auto list = link.of(3, "alarms");
  ASSERT_EQ(list.size(), 1u);
  ASSERT_EQ(list[0]["items"].size(), 1u);
  EXPECT_EQ(list[0]["items"][0]["state"], "ack-active");
  // Built from the image: a count of 2 and the two names declared in the constructor.
  EXPECT_EQ(list[0]["machines"], json::array({"EX1", "HR2"}));
}

TEST_F(ScreensFixture, TrendOfTicksAndRefusedRequests) {
  // One tick a second for two minutes, with zone 1 rising from 100 to 219 while the other zones
  // stay at 200.
  for (int i = 0; i < 120; ++i) {
    setLive(1, 0, 1, 100 + i);  // heating up 1 K a second: every tick passes the deadband
    screens->tick(now + i * 1000);
  }
  handle(anna, {{"t", "trend"}, {"req", 7}, {"machine", "EX1"}, {"zones", {1, 2}}, {"from", now},
                {"to", now + 119'000}, {"columns", 60}});
  auto r = link.of(2, "trend");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["req"], 7);
  const json& z1 = r[0]["zones"][0];
  ASSERT_EQ(z1["t"].size(), 120u) << "60 columns, two points each";
  // The first column covers the samples at 0 s and 1 s, which read 100 and 101.
  EXPECT_EQ(z1["actualMin"][0], 100);
  EXPECT_EQ(z1["actualMax"][0], 101);
  EXPECT_EQ(z1["lower"][0], 190);
  EXPECT_EQ(z1["outputMax"][0], 40);
  EXPECT_EQ(r[0]["zones"][1]["t"].size(), 4u) << "zone 2 steady: a sample a minute";
  // The last seconds are still in memory (a batch commits every 10 s); the trend shows them.
  EXPECT_FALSE(screens->history().unwritten("EX1", 1).empty());
  // The newest sample, at 119 s, must be there even though it hasn't been written to the database
  // yet.
  EXPECT_EQ(z1["t"].back(), now + 119'000);
  // 100 + 119, the value set in the last tick.
  EXPECT_EQ(z1["actualMax"].back(), 219);

  // One error each: a range that ends before it starts, a zone below 1, and far too many columns.
  for (json bad : {json{{"t", "trend"}, {"req", 1}, {"machine", "EX1"}, {"zones", {1}}, {"from", 5}, {"to", 1}, {"columns", 10}},
                   json{{"t", "trend"}, {"req", 1}, {"machine", "EX1"}, {"zones", {0}}, {"from", 1}, {"to", 5}, {"columns", 10}},
                   json{{"t", "trend"}, {"req", 1}, {"machine", "EX1"}, {"zones", {1}}, {"from", 1}, {"to", 5}, {"columns", 100000}}}) {
    SCOPED_TRACE(bad.dump());
    link.sent.clear();
    handle(anna, bad);
    EXPECT_TRUE(refused(2));
  }
}

TEST_F(ScreensFixture, MachineSwitchGoesToTheSessionLayer) {
  handle(anna, {{"t", "machine"}, {"n", 2}});
  // Machine 2 is the highest allowed by the count in the image. Screens passes the session and the
  // number on through the link.
  ASSERT_EQ(link.switched.size(), 1u);
  EXPECT_EQ(link.switched[0], std::make_pair(uint64_t{2}, 2));
}

TEST_F(ScreensFixture, FooterKeysOpenTheirScreens) {
  struct Case {
    int key;
    bool pending;
    const char* screen;  // nullptr: not a screen's key
  };
  // Key 11 is listed twice because the pending flag alone decides whether it opens its screen.
  const Case cases[] = {{1, false, "panel"},  {2, false, "alarms"},   {3, false, "users"}, {7, false, "trends"},
                        {8, false, "sheet"},  {9, false, "machines"}, {11, false, "ende"}, {11, true, nullptr},
                        {4, false, nullptr},  {5, false, nullptr},    {10, false, nullptr}};
  // The fixture's stations are on page 1, so a 3 in the answer can only come from the station
  // passed in.
  Station onPage3 = anna;
  onPage3.page = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    link.sent.clear();
    // The return value says whether the key opened a screen. Key 5 returns false and yet sends a
    // message, which is checked below.
    EXPECT_EQ(screens->footer(onPage3, c.key, c.pending), c.screen != nullptr);
    auto sent = link.of(2, "screen");
    if (!c.screen) {
      EXPECT_TRUE(sent.empty());
      if (c.key == 5) {
        auto station = link.of(2, "station");
        ASSERT_EQ(station.size(), 1u) << "a page key tells the new page at once";
        EXPECT_EQ(station[0]["page"], 3);
      }
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["name"], c.screen);
    EXPECT_EQ(sent[0]["page"], 3);
  }
}

// Attempts at 0, 500 and 1100 ms. The last passes because the time counts from the hash made at 0;
// if the refused attempt at 500 had restarted it, only 600 ms would have gone by.
TEST_F(ScreensFixture, PasswordHashesAreSpaced) {
  EXPECT_TRUE(handle(anna, {{"t", "password"}, {"old", "a"}, {"new", "longer"}}));
  EXPECT_FALSE(refused(2));
  now += 500;
  handle(anna, {{"t", "password"}, {"old", "longer"}, {"new", "longest"}});
  EXPECT_TRUE(refused(2)) << "half a second later";
  now += 600;
  handle(anna, {{"t", "password"}, {"old", "longer"}, {"new", "longest"}});
  EXPECT_FALSE(refused(2));
  EXPECT_EQ(users.users["anna"].second, "longest");
}

// Only a hash really made takes the second: a taken name or a short password is refused
// cheaply, and the corrected form sent at once goes through.
TEST_F(ScreensFixture, ACheapRefusalDoesNotSpendTheHashSpacing) {
  // The clock stands still throughout this test. The password is long enough here, so the taken
  // name is the only reason to refuse.
  handle(service, {{"t", "userSave"}, {"name", "anna"}, {"level", 0}, {"password", "another-one"}, {"create", true}});
  EXPECT_TRUE(refused(service.session)) << "the name is taken";
  handle(service, {{"t", "userSave"}, {"name", "kurt"}, {"level", 1}, {"password", "kur"}, {"create", true}});
  EXPECT_TRUE(refused(service.session)) << "too short";
  EXPECT_NE(link.of(service.session, "screenResult").back().dump().find("too short"), std::string::npos);
  // Goes through at the same instant as the two refusals, which shows that neither of them used up
  // the second.
  handle(service, {{"t", "userSave"}, {"name", "kurt"}, {"level", 1}, {"password", "long-enough"}, {"create", true}});
  EXPECT_FALSE(refused(service.session));
  EXPECT_EQ(users.users["kurt"].second, "long-enough");
  handle(service, {{"t", "userSave"}, {"name", "lena"}, {"level", 1}, {"password", "long-enough"}, {"create", true}});
  EXPECT_TRUE(refused(service.session)) << "a second hash within the second";
}

TEST_F(ScreensFixture, ZonesOfAMachineWithoutConnectionRaiseNoAlarmsOfTheirOwn) {
  // A real fault before the connection is lost; its alarm must survive what follows.
  setLive(5, 2, 2, 150);
  screens->tick(now);
  ASSERT_EQ(link.of(1, "alarm").size(), 1u);
  // Overwrites every zone, zone 5 included, so its fault 2 can no longer be read from the image.
  for (int z = 1; z <= 24; ++z) setLive(z, 80, 2, 0);  // the connection is gone
  // Reported before the tick, so the lost connection is already known when the tick comes to the
  // zones' fault values.
  screens->hostFault("connection:EX1", true, now + 1000);
  screens->tick(now + 1000);
  auto sent = link.of(1, "alarm");
  // link.sent isn't cleared in this test: the first message is zone 5's alarm, the second the
  // connection's.
  ASSERT_EQ(sent.size(), 2u) << "one alarm for the connection, none per zone";
  EXPECT_EQ(sent[1]["item"]["source"], "host");
  EXPECT_EQ(sent[1]["item"]["text"], "connection:EX1");
  EXPECT_EQ(screens->alarms().open().size(), 2u) << "zone 5's fault stays as it was";
}

// What a station may read is what its footer offers: its own machine's trend behind key 7,
// the sheet behind key 8.
TEST_F(ScreensFixture, TrendsAndSheetOnlyWhereTheStationsKeysAllow) {
  // No tick runs in this test, so the history has no samples for this range; an allowed request is
  // still answered with a trend.
  auto trendOf = [](const char* machine) {
    return json{{"t", "trend"}, {"req", 1}, {"machine", machine}, {"zones", {1}}, {"from", 0}, {"to", 1000}, {"columns", 10}};
  };
  Station keysOff = nobody;
  // Clears bits 7 and 8 of 0xffe, leaving 0xe7e; the other keys stay on.
  keysOff.keys = kAllKeys & ~(1u << 7 | 1u << 8);
  Station onHr2 = nobody;
  // Only the station's machine differs, so the same request for HR2 that is refused for "nobody"
  // has to pass here.
  onHr2.machine = 2;
  struct Case {
    const char* what;
    Station* by;
    json msg;
    const char* answer;  // the message type of the answer
  };
  std::vector<Case> cases = {
      {"trend of its own machine", &nobody, trendOf("EX1"), "trend"},
      {"trend of another machine", &nobody, trendOf("HR2"), "screenResult"},
      {"trend of its machine, switched", &onHr2, trendOf("HR2"), "trend"},
      {"trend with key 7 off", &keysOff, trendOf("EX1"), "screenResult"},
      {"sheet", &nobody, {{"t", "sheet"}}, "sheet"},
      {"sheet with key 8 off", &keysOff, {{"t", "sheet"}}, "screenResult"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    link.sent.clear();
    EXPECT_TRUE(handle(*c.by, c.msg));
    // One message per request, either the data or the refusal. The stations here have no login, so
    // reading depends on machine and keys, not on level.
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(link.sent[0].second["t"], c.answer);
  }
}

// 24 zones at 4000 columns would be 17 MB, more than a connection may have queued: the
// columns are shared out so that the answer stays small, and the answer says how many.
TEST_F(ScreensFixture, ATrendOfEveryZoneStaysBelowWhatAConnectionMayQueue) {
  for (int i = 0; i < 3000; ++i) {
    // The jump of 10 on every other tick gets each sample past the deadband, and the long
    // fractions make the numbers in the answer take up many characters.
    for (int z = 1; z <= 24; ++z) setLive(z, 0, 1, 100 + (i % 2) * 10 + z * 0.123456789);
    screens->tick(now + i * 1000);
  }
  json all = json::array();
  for (int z = 1; z <= 24; ++z) all.push_back(z);
  handle(anna, {{"t", "trend"}, {"req", 3}, {"machine", "EX1"}, {"zones", all}, {"from", now}, {"to", now + 3'000'000},
                {"columns", 4000}});
  auto r = link.of(2, "trend");
  ASSERT_EQ(r.size(), 1u);
  // The limit on points is divided evenly among the 24 zones, and the answer reports the reduced
  // number instead of the 4000 asked for.
  EXPECT_EQ(r[0]["columns"], Screens::kMaxTrendPoints / 24);
  ASSERT_EQ(r[0]["zones"].size(), 24u);
  // Two points a column, with room for one extra column at the edge of the range.
  EXPECT_LE(r[0]["zones"][0]["t"].size(), 2u * (Screens::kMaxTrendPoints / 24 + 1));
  // Keeps the size limit from being met by an answer that is nearly empty.
  EXPECT_GT(r[0]["zones"][0]["t"].size(), 2u * 300);
  EXPECT_LT(r[0].dump().size(), 4u * 1024 * 1024);
}

TEST_F(ScreensFixture, TheLastServiceUserKeepsTheLevel) {
  // Without a password the request changes only the level, which works for an existing user; the
  // table above shows it refused for a new one.
  handle(service, {{"t", "userSave"}, {"name", "service"}, {"level", 3}});
  EXPECT_TRUE(refused(1));
  EXPECT_EQ(users.users["service"].first, 5);
  // Adds a second user of level 5, so that the request refused above can now be granted.
  handle(service, {{"t", "userSave"}, {"name", "otto"}, {"level", 5}, {"password", "longenough"}});
  EXPECT_FALSE(refused(1));
  // Sent at the same instant as the creation before it, which used the second for its hash. A
  // change of level needs no hash and isn't held back.
  handle(service, {{"t", "userSave"}, {"name", "service"}, {"level", 3}});
  EXPECT_FALSE(refused(1)) << "another user of level 5 is left";
  EXPECT_EQ(users.users["service"].first, 3);
}

// A station has one costly request running and one waiting at most: a newer one takes the
// waiting one's place. Clients take turns, so one that floods delays another by one request.
TEST(CostlyWork, OneWaitingPerStationAndClientsTakeTurns) {
  // With 1, the blocked first job holds up all the others, so the order they run in afterwards is
  // down to the queue alone.
  CostlyWork work(1);
  std::mutex m;
  std::condition_variable cv;
  bool release = false, started = false;
  std::vector<std::string> order;
  // Name and block are captured by value because the job runs after this call has returned; the
  // rest is shared with the test and guarded by m.
  auto job = [&](std::string name, bool block = false) {
    return [&, name, block] {
      std::unique_lock lock(m);
      started = true;
      cv.notify_all();
      // Waiting gives up m, so the test can go on queueing and set release while the job is held.
      if (block) cv.wait(lock, [&] { return release; });
      order.push_back(name);
    };
  };
  int dropped = 0;
  EXPECT_EQ(work.submit("flood", 1, job("f1", true)), CostlyWork::Queued::yes);
  {
    // The first runs (and blocks): what follows waits.
    std::unique_lock lock(m);
    // Without this wait the first job might still be in the queue, and the next submit would
    // replace it instead of taking the empty waiting place.
    cv.wait(lock, [&] { return started; });
  }
  EXPECT_EQ(work.submit("flood", 1, job("f1-next"), [&] { ++dropped; }), CostlyWork::Queued::yes);
  // 39 rounds: f2 pushes out f1-next, f3 pushes out f2, and so on until f40 is left waiting. Each
  // replacement must call the callback of the job that is dropped.
  for (int i = 2; i <= 40; ++i)
    EXPECT_EQ(work.submit("flood", 1, job("f" + std::to_string(i)), [&] { ++dropped; }), CostlyWork::Queued::replaced);
  // Same client, other stations: each has a waiting place of its own, so these four add to the
  // queue and replace nothing.
  for (uint64_t station = 2; station <= 5; ++station) work.submit("flood", station, job("s" + std::to_string(station)));
  // Submitted last, yet expected to run second, since turns go by client and not by arrival.
  work.submit("honest", 9, job("honest"));
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(work.waitIdle(std::chrono::seconds(5)));
  EXPECT_EQ(dropped, 39) << "every waiting request a newer one replaced";
  EXPECT_EQ(std::count(order.begin(), order.end(), "f1-next"), 0);
  // f1, f40, s2 to s5 and honest: 1 + 1 + 4 + 1. The list can be read without the lock because no
  // job is running any more.
  ASSERT_EQ(order.size(), 7u);
  EXPECT_EQ(order[0], "f1");
  EXPECT_EQ(order[1], "honest") << "the other client goes before the flood's next";
  EXPECT_EQ(std::count(order.begin(), order.end(), "f40"), 1);
  EXPECT_EQ(std::count(order.begin(), order.end(), "f2"), 0);
}
