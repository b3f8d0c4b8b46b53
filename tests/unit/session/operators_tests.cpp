// Two operators on one set-point, through the client protocol: a change under an open keypad
// or a pending edit is shown at once (who, what), an accept that would overwrite it asks
// first and writes nothing without an answer, edits of set-points the other did not touch
// never ask, and an idle logout names the pending change it throws away.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "host/core/ValueJson.h"
#include "tests/unit/session/HostTest.h"

namespace tavrel::host::testing {
namespace {

using json = nlohmann::json;
using tavrel::testing::HostTest;
using tavrel::testing::Seen;

const char* const kZone1 = "Ch1.EX1_T_heizung<.mEX1_heiz_s_1>";
const char* const kZone3 = "Ch1.EX1_T_heizung<.mEX1_heiz_s_3>";

class Operators : public HostTest {
 protected:
  // lead3 at station A, op1 at station B, both on page 1 of EX1; boxes wait for their answer.
  void stations() {
    st.reset();  // the last case's host first: the message box service is the process's
    start({{"op1", 3}, {"lead3", 5}});
    st->answerBoxes = answerOk;
    a = st->tab(st->browser("lead3"));
    b = st->tab(st->browser("op1"));
  }
  json machine(const char* var, int element) { return toJson(st->services.image().variables().at(var))[element]; }
  void keys(uint64_t c, std::initializer_list<std::string> ks) {
    for (const auto& k : ks) st->send(c, {{"t", "keypad"}, {"k", k}});
  }
  // Opens the keypad on a set-point and types digits without entering them.
  void typeOnly(uint64_t c, int slot, const std::string& digits) {
    st->send(c, {{"t", "click"}, {"i", slot}});
    st->send(c, {{"t", "keypad"}, {"k", "clear"}});
    for (char d : digits) st->send(c, {{"t", "keypad"}, {"k", std::string(1, d)}});
  }
  void accept(uint64_t c) { st->send(c, {{"t", "footer"}, {"k", 10}}); }
  // The last list of set-points changed under the station's edits.
  static json overtaken(const Seen& s) {
    for (auto it = s.all.rbegin(); it != s.all.rend(); ++it)
      if ((*it)["t"] == "overtaken") return (*it)["items"];
    return json::array();
  }
  // The open question of the station (a box with answers), or null.
  static json question(const Seen& s) {
    for (auto it = s.all.rbegin(); it != s.all.rend(); ++it)
      if ((*it)["t"] == "msgbox" && it->contains("answers") && !s.boxes.empty() && s.boxes.back() == (*it)["id"])
        return *it;
    return nullptr;
  }
  std::vector<json> trail(const std::string& event, const std::string& user) {
    std::vector<json> out;
    for (const auto& e : st->auditTrail())
      if (e["event"] == event && e.value("user", "") == user) out.push_back(e);
    return out;
  }

  // Boxes other than questions (a missing picture of the test tree) are answered at once.
  bool answerOk = false;
  uint64_t a = 0, b = 0;
};

// The keypad still open (typed, not entered) or the value entered and pending, then taken
// over by the other station's accept; the question answered either way.
TEST_F(Operators, AnAcceptOverAnotherStationsChangeAsksAndDoesWhatTheAnswerSays) {
  struct Case {
    const char* name;
    bool keypadOpen;  // B's keypad still open when A accepts
    int answer;       // 0 take theirs, 1 overwrite
    int expected;     // zone 3's set-point afterwards
  };
  const Case cases[] = {{"keypad open, take theirs", true, 0, 222},
                        {"keypad open, overwrite", true, 1, 199},
                        {"pending edit, take theirs", false, 0, 222},
                        {"pending edit, overwrite", false, 1, 199}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stations();
    const int before = machine(kZone3, 0).get<int>();
    ASSERT_NE(before, 222);
    typeOnly(b, 13, "199");
    if (!c.keypadOpen) keys(b, {"enter"});
    st->type(a, 13, "222");
    accept(a);
    st->settle();
    ASSERT_EQ(machine(kZone3, 0), 222);

    // B is told at once: the new value, and who set it; under an open keypad the zone shows it.
    ASSERT_TRUE(st->waitFor(b, [](const Seen& s) {
      json o = overtaken(s);
      return o.size() == 1 && o[0]["slot"] == 13 && o[0]["value"] == 222 && o[0]["by"] == "lead3";
    }));
    EXPECT_EQ(overtaken(st->seen(b))[0]["base"], before);
    EXPECT_EQ(shown(st->seen(b), "SollWert(13)", "value"), c.keypadOpen ? json(222) : json(199));
    EXPECT_TRUE(overtaken(st->seen(a)).empty()) << "A's own accept is nobody else's";

    if (c.keypadOpen) keys(b, {"enter"});
    accept(b);
    ASSERT_TRUE(st->waitFor(b, [](const Seen& s) { return !question(s).is_null(); }));
    json q = question(st->seen(b));
    std::string text = q["text"];
    for (const std::string& part : {std::string("lead3"), std::string("222"), std::string("199"), std::to_string(before)})
      EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
    EXPECT_EQ(q["answers"].size(), 2u);
    // Without an answer nothing is overwritten, however long it takes.
    st->runFor(std::chrono::milliseconds(300));
    EXPECT_EQ(machine(kZone3, 0), 222);

    st->send(b, {{"t", "msgboxOk"}, {"id", q["id"]}, {"answer", c.answer}});
    ASSERT_TRUE(st->waitFor(b, [](const Seen& s) { return s.boxes.empty(); }));
    st->settle();
    EXPECT_EQ(machine(kZone3, 0), c.expected);
    EXPECT_TRUE(st->waitFor(b, [&](const Seen& s) { return shown(s, "SollWert(13)", "value") == c.expected; }));
    EXPECT_TRUE(st->waitFor(a, [&](const Seen& s) { return shown(s, "SollWert(13)", "value") == c.expected; }));
    EXPECT_TRUE(st->waitFor(b, [](const Seen& s) { return overtaken(s).empty(); }));
    EXPECT_EQ(st->seen(b).session["changePending"], false);
    auto writes = trail("set-points", "op1");
    if (c.answer == 1) {
      ASSERT_EQ(writes.size(), 1u);
      ASSERT_TRUE(writes[0].contains("overrode")) << writes[0].dump();
      EXPECT_EQ(writes[0]["overrode"][0]["by"], "lead3");
      EXPECT_EQ(writes[0]["overrode"][0]["theirs"], 222);
      EXPECT_EQ(writes[0]["overrode"][0]["mine"], 199);
    } else {
      EXPECT_TRUE(writes.empty()) << writes[0].dump();
    }
  }
}

// A change the machine makes itself is named as the machine's; an OK alone takes theirs.
TEST_F(Operators, TheMachinesOwnChangeIsNamedAndAnAnswerlessOkOverwritesNothing) {
  stations();
  st->type(b, 1, "177");
  st->settle();
  Variant v = st->services.image().read(kZone1);
  v.set(0, Variant(static_cast<int16_t>(233)));
  st->services.image().write(kZone1, v);
  st->sessions.setPointsChanged();
  st->settle();
  ASSERT_TRUE(st->waitFor(b, [](const Seen& s) {
    json o = overtaken(s);
    return o.size() == 1 && o[0]["by"] == "machine" && o[0]["value"] == 233;
  })) << overtaken(st->seen(b)).dump() << " " << toJson(st->services.image().read(kZone1)).dump();
  accept(b);
  ASSERT_TRUE(st->waitFor(b, [](const Seen& s) { return !question(s).is_null(); }));
  st->send(b, {{"t", "msgboxOk"}, {"id", question(st->seen(b))["id"]}});
  ASSERT_TRUE(st->waitFor(b, [](const Seen& s) { return s.boxes.empty(); }));
  st->settle();
  EXPECT_EQ(machine(kZone1, 0), 233);
}

// Set-points the other did not touch: today's merge, and no question.
TEST_F(Operators, EditsOfSetPointsTheOtherDidNotTouchNeverAsk) {
  struct Case {
    const char* name;
    int slotB;                       // op1's set-point
    std::vector<std::string> keysB;  // typed on its keypad
    json wroteB;                     // what the machine holds of it afterwards
    int slotA;                       // lead3's set-point
    std::vector<std::string> keysA;
    json wroteA;
  };
  // Slot 2 is zone 1's lower tolerance (service view; the machine holds it negated), slot 13
  // zone 3's set-point.
  const Case cases[] = {
      {"one zone, the set-point and its lower tolerance", 2, {"+/-", "7"}, 7, 1, {"2", "1", "1"}, 211},
      {"two zones", 13, {"2", "0", "1"}, 201, 1, {"2", "1", "1"}, 211},
      {"one zone, the lower tolerance and the set-point", 1, {"1", "7", "8"}, 178, 2, {"+/-", "9"}, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answerOk = true;
    stations();
    for (uint64_t s : {a, b}) st->send(s, {{"t", "zoneKey"}, {"i", 1}});  // zone 1's service view
    st->settle();
    // B's edit waits while A changes and accepts another set-point.
    st->send(b, {{"t", "click"}, {"i", c.slotB}});
    keys(b, {"clear"});
    for (const auto& k : c.keysB) keys(b, {k});
    keys(b, {"enter"});
    st->send(a, {{"t", "click"}, {"i", c.slotA}});
    keys(a, {"clear"});
    for (const auto& k : c.keysA) keys(a, {k});
    keys(a, {"enter"});
    accept(a);
    st->settle();
    accept(b);
    st->settle();
    st->runFor(std::chrono::milliseconds(100));
    for (const auto& m : st->seen(b).all) EXPECT_FALSE(m["t"] == "msgbox" && m.contains("answers")) << "B was asked";
    EXPECT_EQ(st->seen(b).count("overtaken"), 0) << "B was told of a change it did not edit";
    const char* zoneB = c.slotB <= 6 ? kZone1 : kZone3;
    EXPECT_EQ(machine(zoneB, (c.slotB - 1) % 6), c.wroteB);
    EXPECT_EQ(machine(kZone1, (c.slotA - 1) % 6), c.wroteA) << "A's set-point is still A's";
    ASSERT_FALSE(trail("set-points", "op1").empty());
    EXPECT_FALSE(trail("set-points", "op1").back().contains("overrode"));
  }
}

// The idle countdown says that the pending change goes, and the logout names what went.
TEST_F(Operators, AnIdleLogoutWithAPendingChangeWarnsAndNamesWhatItDiscarded) {
  idleMinutes = 1;
  stations();
  st->type(b, 13, "199");
  st->settle();
  Login* op1 = nullptr;
  for (const auto& [id, l] : st->sessions.logins())
    if (l->user == "op1") op1 = l.get();
  ASSERT_NE(op1, nullptr);
  op1->lastInput = Login::Clock::now() - std::chrono::seconds(40);
  st->sessions.heartbeat();
  ASSERT_TRUE(st->waitFor(b, [](const Seen& s) { return s.count("idleWarning") > 0; }));
  json warning = st->seen(b).last("idleWarning");
  ASSERT_TRUE(warning.contains("discards")) << warning.dump();
  std::string named = warning["discards"][0];
  EXPECT_NE(named.find("199"), std::string::npos) << named;
  EXPECT_NE(named.find("Zylinder 3"), std::string::npos) << named;

  op1->lastInput = Login::Clock::now() - std::chrono::seconds(61);
  st->sessions.heartbeat();
  ASSERT_TRUE(st->waitFor(b, [](const Seen& s) { return s.count("loggedOut") > 0; }));
  json told = st->seen(b).last("loggedOut");
  EXPECT_EQ(told["reason"], "idle");
  ASSERT_TRUE(told.contains("discarded")) << told.dump();
  EXPECT_EQ(told["discarded"][0], named);
  EXPECT_FALSE(trail("discard", "op1").empty());
  // The other station, with no pending change and not idle, is told nothing of it.
  EXPECT_EQ(st->seen(a).count("loggedOut"), 0);
}

// The question still open when the operator's login runs out: nobody answered, so nothing is
// overwritten, and the logout names the change it discarded.
TEST_F(Operators, AQuestionLeftOpenUntilTheIdleLogoutOverwritesNothing) {
  idleMinutes = 1;
  stations();
  st->type(b, 13, "199");
  st->type(a, 13, "222");
  accept(a);
  st->settle();
  accept(b);
  ASSERT_TRUE(st->waitFor(b, [](const Seen& s) { return !question(s).is_null(); }));
  for (const auto& [id, l] : st->sessions.logins())
    if (l->user == "op1") l->lastInput = Login::Clock::now() - std::chrono::seconds(61);
  ASSERT_TRUE(st->waitFor(b, [](const Seen& s) { return s.count("loggedOut") > 0; }));
  st->settle();
  EXPECT_EQ(machine(kZone3, 0), 222);
  EXPECT_TRUE(trail("set-points", "op1").empty());
  json told = st->seen(b).last("loggedOut");
  ASSERT_TRUE(told.contains("discarded")) << told.dump();
  EXPECT_NE(told["discarded"][0].get<std::string>().find("199"), std::string::npos);
}

// A crash: what the host kept at its last heartbeat brings the tabs back on their page and
// machine, logged in, and names the edit that could not be kept. The file holds no token or
// tab key in the clear.
TEST(Restart, TabsComeBackWhereTheyWereLoggedInAndTheLostEditIsNamed) {
  namespace fs = std::filesystem;
  using tavrel::testing::Stations;
  fs::path kept = fs::temp_directory_path() / ("tavrel-kept-" + std::to_string(::getpid()));
  fs::remove_all(kept);
  std::string tokenA, tokenB, tabA, tabB;
  {
    Stations st(TAVREL_TEST_TREE, TAVREL_TEST_MODULE);
    st.addUser("op1", 3);
    st.addUser("lead3", 5);
    tokenA = st.browser("lead3");
    tokenB = st.browser("op1");
    uint64_t a = st.tab(tokenA), b = st.tab(tokenB);
    for (int i = 0; i < 2; ++i) {
      st.send(a, {{"t", "footer"}, {"k", 6}});
      st.settle();
    }
    ASSERT_NE(st.seen(a).view["Überschrift"]["text"].get<std::string>().find("Seite 3"), std::string::npos);
    Session& sb = *st.sessions.byId(st.sessions.registry().sessionOf(b));
    sb.machine = 2;  // as the machines screen switches it
    st.sessions.buildPanel(sb);
    st.sessions.publisher().sendSnapshot(sb);
    st.settle();
    ASSERT_EQ(st.seen(b).session["designation"], "HR2");
    st.type(b, 1, "177");
    st.settle();
    tabA = st.seen(a).session["tab"];
    tabB = st.seen(b).session["tab"];
    st.sessions.saveStations();  // the last heartbeat before the crash
    fs::copy(st.copy.root / "Host", kept, fs::copy_options::recursive);
  }
  std::ifstream in(kept / "stations.json");
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(file.empty());
  for (const auto& secret : {tokenA, tokenB, tabA, tabB}) EXPECT_EQ(file.find(secret), std::string::npos);

  Stations st(TAVREL_TEST_TREE, TAVREL_TEST_MODULE, kept);
  for (const auto& token : {tokenA, tokenB}) {
    Answer back = st.sessions.open(token);
    EXPECT_EQ(back.status, 200);
    EXPECT_EQ(back.cookieToken, "") << "the browser keeps its cookie";
  }
  uint64_t a = st.tab(tokenA, tabA), b = st.tab(tokenB, tabB);
  EXPECT_EQ(st.seen(a).session["user"], "lead3");
  EXPECT_EQ(st.seen(a).session["tab"], tabA);
  EXPECT_TRUE(st.waitFor(a, [](const Seen& s) {
    auto t = s.view.find("Überschrift");
    return t != s.view.end() && t->second.value("text", "").find("Seite 3") != std::string::npos;
  }));
  EXPECT_EQ(st.seen(b).session["user"], "op1");
  EXPECT_EQ(st.seen(b).session["designation"], "HR2");
  ASSERT_TRUE(st.waitFor(b, [](const Seen& s) { return s.count("restarted") > 0; }));
  for (const auto& m : st.seen(b).all)
    if (m["t"] == "restarted") { EXPECT_NE(m["lost"][0].get<std::string>().find("177"), std::string::npos) << m.dump(); }
  EXPECT_EQ(st.seen(a).count("restarted"), 0) << "A lost nothing";
  fs::remove_all(kept);
}

}  // namespace
}  // namespace tavrel::host::testing
