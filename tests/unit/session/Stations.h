// Stations on a real session layer, the one harness of the session tests and the client
// message fuzz target: the built component module, a private copy of the installation tree,
// the variable service the host runs with, real password checks, and an outbox that records
// what each connection was sent and folds it into what its browser would show. The UI loop
// runs on the test's own thread, only while the test waits for something (settle, waitFor,
// runFor), so every step is deterministic and nothing races the test.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/auth/Audit.h"
#include "host/auth/PasswordChecks.h"
#include "host/auth/Users.h"
#include "host/core/ComponentModule.h"
#include "host/core/HostOptions.h"
#include "host/core/HostServices.h"
#include "host/core/UiLoop.h"
#include "host/io/ProcessIo.h"
#include "host/session/MessageTable.h"
#include "host/session/Sessions.h"

namespace tavrel::testing {

namespace fs = std::filesystem;
using json = nlohmann::json;

// How long a test waits for something the host is expected to send; reaching it is a failure.
constexpr auto kPatience = std::chrono::seconds(15);

// A copy of the built tree without the host's own folder, removed with the object.
struct TreeCopy {
  // `host`: a host folder to start from (what a host that stopped left behind), else none.
  explicit TreeCopy(const std::string& from, const fs::path& host = {}) {
    root = fs::temp_directory_path() / ("tavrel-stations-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::remove_all(root);
    fs::create_directories(root);
    for (const auto& e : fs::directory_iterator(from))
      if (e.path().filename() != "Host") fs::copy(e.path(), root / e.path().filename(), fs::copy_options::recursive);
    fs::create_directories(root / "Host");
    if (!host.empty())
      for (const auto& e : fs::directory_iterator(host)) fs::copy(e.path(), root / "Host" / e.path().filename());
  }
  ~TreeCopy() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
};

// What one connection has seen: every message, and the controls' properties as the browser
// would show them.
struct Seen {
  std::vector<json> all;
  std::vector<std::chrono::steady_clock::time_point> times;  // when each of `all` came
  std::map<std::string, json> view;
  std::vector<uint64_t> boxes;  // open, innermost last
  json session;
  bool closed = false;
  int wholeSnapshots = 0;     // snapshots that came through sendSnapshot
  int replaceableDeltas = 0;  // deltas that came through sendDeltas
  int count(const std::string& type) const {
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const json& m) { return m["t"] == type; }));
  }
  // The newest message of a type, or null when none came.
  json last(const std::string& type) const {
    for (auto m = all.rbegin(); m != all.rend(); ++m)
      if ((*m)["t"] == type) return *m;
    return nullptr;
  }
};

class Stations : public host::Outbox {
 public:
  // `host`: the host folder of an earlier run (users, trail, kept stations) to start over.
  Stations(const std::string& tree, const std::string& module, const fs::path& host = {})
      : copy(tree, host),
        options(makeOptions(copy.root.string(), module)),
        services(options),
        component(options.module),
        users((copy.root / "Host" / "users.json").string()),
        audit((copy.root / "Host" / "audit.log").string()),
        sessions(host::Sessions::Parts{options, services, component, loop, *this, users, audit, checks, "test secret"}) {
    services.keepWrites(false);
    // The variable service the host runs with, without a connected machine.
    setVariables(io);
    sessions.connectMachines(*io);
    checks.start();
    sessions.start();
    // Unless a test answers them itself, every message box is answered at once.
    loop.addTimer(std::chrono::milliseconds(1), [this] {
      if (!answerBoxes) return;
      for (const auto& [id, s] : sessions.all())
        for (const auto& b : s->boxes) sessions.replyBox(id, b.id);
    });
  }
  ~Stations() override { checks.stop(); }

  // --- Outbox ---------------------------------------------------------------------------------
  void send(uint64_t connection, std::string text) override {
    std::lock_guard lock(mutex);
    record(connection, text);
    sent[connection].push_back(std::move(text));
  }
  void sendSnapshot(uint64_t connection, std::string text) override {
    {
      std::lock_guard lock(mutex);
      ++m_seen[connection].wholeSnapshots;
    }
    send(connection, std::move(text));
  }
  // Deltas handed over as such, so that a later snapshot may drop the queued ones; their
  // texts are kept as handed over, to tell one shared text from equal copies.
  void sendDeltas(Batch batch) override {
    for (auto& [connection, text] : batch) {
      {
        std::lock_guard lock(mutex);
        ++m_seen[connection].replaceableDeltas;
        deltaTexts[connection].push_back(text);
      }
      send(connection, *text);
    }
  }
  void close(uint64_t connection) override {
    std::lock_guard lock(mutex);
    closed.insert(connection);
    m_seen[connection].closed = true;
  }

  // --- stations set up directly -----------------------------------------------------------------
  // A station (a browser tab) with its panel and one connection; logged in as `user` at
  // `level` when a user is given (without a password check; the users file has the user, as
  // for every login, since a write is checked against the level the file gives).
  host::Session& station(uint64_t connection, const std::string& user = "", int level = 0) {
    if (!user.empty() && !users.find(user)) addUser(user, level);
    host::Answer a = sessions.open("");
    host::Login* l = sessions.loginByToken(a.cookieToken);
    l->user = user;
    l->level = user.empty() ? 0 : level;
    sessions.opened(connection, a.cookieToken, "");
    settle();
    for (const auto& [id, s] : sessions.all())
      if (s->connections.count(connection)) return *s;
    throw std::runtime_error("the station got no session");
  }

  // A WebSocket text from the station's first connection, as the endpoint hands it on; then
  // the loop runs until everything it caused is done.
  void input(const host::Session& s, const std::string& text) {
    if (!s.connections.empty()) sessions.received(*s.connections.begin(), text);
    settle();
  }

  // --- stations as browsers make them, through the client protocol ----------------------------
  // A browser: its cookie, logged in as `user` (nothing: anonymous) with the password
  // "<user>-secret" that addUser gave it.
  std::string browser(const std::string& user = "") {
    std::string token = sessions.open("").cookieToken;
    if (!user.empty()) {
      json body = {{"name", user}, {"password", user + "-secret"}};
      host::Answer a = http([&](host::AnswerFn answer) { sessions.login(token, body.dump(), answer); });
      if (a.status != 200) throw std::runtime_error("login of " + user + ": " + a.body.dump());
      token = a.cookieToken;
    }
    return token;
  }
  void addUser(const std::string& name, int level) { users.add(name, level, name + "-secret"); }

  // A tab of the browser, connected; waits for its first snapshot. `key` is the tab key of
  // its last snapshot (empty: a new tab).
  uint64_t tab(const std::string& token, const std::string& key = "") {
    uint64_t c = m_nextConnection++;
    sessions.opened(c, token, key);
    if (!waitFor(c, [](const Seen& s) { return s.count("snapshot") > 0; }))
      throw std::runtime_error("the tab got no snapshot");
    return c;
  }

  // After a token rotation (login, logout) the tab's connection is told to reconnect and
  // closed; the tab comes back with the browser's new cookie. The new connection.
  uint64_t reconnected(uint64_t c, const std::string& token) {
    if (!waitFor(c, [](const Seen& s) { return s.closed && s.count("reconnect") > 0; }))
      throw std::runtime_error("the tab was not sent away");
    return tab(token, seen(c).session["tab"]);
  }

  void send(uint64_t connection, const json& msg) { sessions.received(connection, msg.dump()); }
  // Types a value into a set-point with the keypad, as an operator would.
  void type(uint64_t c, int slot, const std::string& digits) {
    send(c, {{"t", "click"}, {"i", slot}});
    send(c, {{"t", "keypad"}, {"k", "clear"}});
    for (char d : digits) send(c, {{"t", "keypad"}, {"k", std::string(1, d)}});
    send(c, {{"t", "keypad"}, {"k", "enter"}});
  }

  // An HTTP call of the session layer; its answer, however late it comes (status 0: none
  // within kPatience).
  host::Answer http(const std::function<void(host::AnswerFn)>& call) {
    std::optional<host::Answer> got;
    call([&](host::Answer a) { got = std::move(a); });
    runUntil([&] { return got.has_value(); });
    return got.value_or(host::Answer{0, {}, ""});
  }

  // --- the loop ---------------------------------------------------------------------------------
  // Runs the loop until all that is queued now has been dispatched.
  void settle() {
    bool done = false;
    loop.post([&] { done = true; });
    loop.runNested([&] { return done; }, 0);
  }
  // Runs the loop until pred answers true; false after `patience`.
  bool runUntil(const std::function<bool()>& pred, std::chrono::milliseconds patience = kPatience) {
    auto until = std::chrono::steady_clock::now() + patience;
    bool timedOut = false;
    int probe = loop.addTimer(std::chrono::milliseconds(5), [&] { timedOut = std::chrono::steady_clock::now() > until; });
    loop.runNested([&] { return pred() || timedOut; }, 0);
    loop.removeTimer(probe);
    return pred();
  }
  // Lets the host run for a while (its timers, heartbeats, the panels' ticks).
  void runFor(std::chrono::milliseconds d) { runUntil([] { return false; }, d); }
  // Runs the loop until the connection has seen what pred asks for; false after kPatience.
  bool waitFor(uint64_t connection, const std::function<bool(const Seen&)>& pred) {
    return runUntil([&] { return pred(seen(connection)); });
  }

  // --- what was sent ----------------------------------------------------------------------------
  Seen seen(uint64_t connection) {
    std::lock_guard lock(mutex);
    return m_seen[connection];
  }
  // The value a browser shows of a control's property.
  static json shown(const Seen& s, const std::string& control, const std::string& prop) {
    auto it = s.view.find(control);
    if (it == s.view.end() || !it->second.contains(prop)) return nullptr;
    return it->second[prop];
  }
  std::vector<json> auditTrail() const { return {audit.recent().begin(), audit.recent().end()}; }
  std::vector<std::string> sentTo(uint64_t connection) {
    std::lock_guard lock(mutex);
    return sent[connection];
  }
  // Forgets the raw texts (what the browsers show stays).
  void forget() {
    std::lock_guard lock(mutex);
    sent.clear();
    deltaTexts.clear();
  }

  TreeCopy copy;
  host::HostOptions options;
  host::HostServices services;
  host::ComponentModule component;
  host::UiLoop loop;
  host::UserStore users;
  host::AuditLog audit;
  host::PasswordChecks checks;
  host::Sessions sessions;
  std::shared_ptr<io::ProcessIo> io = std::make_shared<io::ProcessIo>(
      services.image(), std::map<std::string, io::MachineConnection>{},
      [this](std::function<void()> f) { loop.post(std::move(f)); });
  bool answerBoxes = true;

  std::mutex mutex;
  std::map<uint64_t, std::vector<std::string>> sent;
  std::map<uint64_t, std::vector<Text>> deltaTexts;  // what sendDeltas handed over, per connection
  std::set<uint64_t> closed;

 private:
  static host::HostOptions makeOptions(const std::string& tree, const std::string& module) {
    host::HostOptions o;
    o.install = tree;
    o.module = module;
    o.simulate = false;
    return o;
  }

  // Folds a message into what the connection's browser shows (called under the mutex).
  void record(uint64_t connection, const std::string& text) {
    auto msg = json::parse(text, nullptr, false);
    if (msg.is_discarded()) return;
    Seen& c = m_seen[connection];
    c.times.push_back(std::chrono::steady_clock::now());
    if (msg["t"] == "snapshot") {
      c.view.clear();
      for (auto& control : msg["controls"]) c.view[control["id"].get<std::string>()] = control["props"];
      c.boxes.clear();
      for (auto& b : msg["boxes"]) c.boxes.push_back(b["id"].get<uint64_t>());
      c.session = msg["session"];
    } else if (msg["t"] == "delta") {
      for (auto& [id, props] : msg["changes"].items()) c.view[id].update(props);
      if (msg.contains("changePending")) c.session["changePending"] = msg["changePending"];
    } else if (msg["t"] == "msgbox") {
      if (std::find(c.boxes.begin(), c.boxes.end(), msg["id"].get<uint64_t>()) == c.boxes.end())
        c.boxes.push_back(msg["id"].get<uint64_t>());
    } else if (msg["t"] == "msgboxClosed") {
      std::erase(c.boxes, msg["id"].get<uint64_t>());
    }
    c.all.push_back(std::move(msg));
  }

  std::map<uint64_t, Seen> m_seen;
  uint64_t m_nextConnection = 1000;
};

}  // namespace tavrel::testing
