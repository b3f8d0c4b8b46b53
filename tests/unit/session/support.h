// A host without a network: the session layer over a copy of the built installation tree,
// the real component module and the UI loop on a thread of its own. Stations talk to it
// through the client protocol (the calls the network thread makes) and read what it sends.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/auth/Audit.h"
#include "host/auth/PasswordChecks.h"
#include "host/auth/Users.h"
#include "host/core/ComponentModule.h"
#include "host/core/HostServices.h"
#include "host/core/UiLoop.h"
#include "host/io/ProcessIo.h"
#include "host/session/Sessions.h"

namespace tavrel::host::testing {

using json = nlohmann::json;
namespace fs = std::filesystem;

// How long a test waits for something the host is expected to send; reaching it is a failure.
constexpr auto kPatience = std::chrono::seconds(15);

class Outboxes : public Outbox {
 public:
  void send(uint64_t connection, std::string text) override {
    auto msg = json::parse(text);
    std::lock_guard lock(m_mutex);
    auto& c = m_conns[connection];
    c.all.push_back(msg);
    c.times.push_back(std::chrono::steady_clock::now());
    if (msg["t"] == "snapshot") {
      c.view.clear();
      for (auto& control : msg["controls"]) c.view[control["id"].get<std::string>()] = control["props"];
      c.boxes.clear();
      for (auto& b : msg["boxes"]) c.boxes.push_back(b["id"].get<uint64_t>());
      c.session = msg["session"];
    } else if (msg["t"] == "delta") {
      for (auto& [id, props] : msg["changes"].items()) c.view[id].update(props);
    } else if (msg["t"] == "msgbox") {
      if (std::find(c.boxes.begin(), c.boxes.end(), msg["id"].get<uint64_t>()) == c.boxes.end())
        c.boxes.push_back(msg["id"].get<uint64_t>());
    } else if (msg["t"] == "msgboxClosed") {
      std::erase(c.boxes, msg["id"].get<uint64_t>());
    }
    m_changed.notify_all();
  }
  // Snapshots handed over as such, so that the network side may drop the queued ones.
  void sendSnapshot(uint64_t connection, std::string text) override {
    {
      std::lock_guard lock(m_mutex);
      ++m_conns[connection].wholeSnapshots;
    }
    send(connection, std::move(text));
  }
  // Deltas handed over as such, so that a later snapshot may drop the queued ones.
  void sendDeltas(Batch batch) override {
    for (auto& [connection, text] : batch) {
      {
        std::lock_guard lock(m_mutex);
        ++m_conns[connection].replaceableDeltas;
      }
      send(connection, std::move(text));
    }
  }
  void close(uint64_t connection) override {
    std::lock_guard lock(m_mutex);
    m_conns[connection].closed = true;
    m_changed.notify_all();
  }

  // What one connection has seen: every message, and the controls' properties as the
  // browser would show them.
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
      int n = 0;
      for (const auto& m : all) n += m["t"] == type;
      return n;
    }
  };

  // Waits until pred answers true for the connection; false after kPatience.
  bool waitFor(uint64_t connection, const std::function<bool(const Seen&)>& pred) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, kPatience, [&] { return pred(m_conns[connection]); });
  }
  Seen seen(uint64_t connection) {
    std::lock_guard lock(m_mutex);
    return m_conns[connection];
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::map<uint64_t, Seen> m_conns;
};

class HostTest : public ::testing::Test {
 protected:
  // Users are added before the host starts; pictures named in `missing` are removed.
  void start(const std::vector<std::pair<std::string, int>>& users, const std::vector<std::string>& missing = {}) {
    m_dir = fs::temp_directory_path() / ("tavrel-session-" + randomHex(6));
    fs::create_directories(m_dir);
    fs::copy(TAVREL_TEST_TREE, m_dir / "tree", fs::copy_options::recursive);
    fs::remove_all(m_dir / "tree" / "Host");
    for (const auto& m : missing) fs::remove(m_dir / "tree" / m);
    options.install = (m_dir / "tree").string();
    options.module = TAVREL_TEST_MODULE;
    options.simulate = false;
    services = std::make_unique<HostServices>(options);
    module = std::make_unique<ComponentModule>(options.module);
    userStore = std::make_unique<UserStore>(services->tree().resolve("Host\\users.json"));
    for (const auto& [name, level] : users) userStore->add(name, level, name + "-secret");
    auditLog = std::make_unique<AuditLog>(services->tree().resolve("Host\\audit.log"));
    sessions = std::make_unique<Sessions>(
        Sessions::Parts{options, *services, *module, loop, out, *userStore, *auditLog, checks, "test secret"});
    // The variable service the host runs with, without a connected machine.
    io = std::make_shared<io::ProcessIo>(services->image(), std::map<std::string, io::MachineConnection>{},
                                         [this](std::function<void()> f) { loop.post(std::move(f)); });
    setVariables(io);
    sessions->connectMachines(*io);
    checks.start();
    sessions->start();
    m_ui = std::thread([this] { loop.run(); });
  }

  void TearDown() override {
    if (m_ui.joinable()) {
      loop.quit();
      m_ui.join();
    }
    checks.stop();
    sessions.reset();
    io.reset();
    auditLog.reset();
    userStore.reset();
    services.reset();
    std::error_code ec;
    if (!m_dir.empty()) fs::remove_all(m_dir, ec);
  }

  // Runs fn on the UI thread and returns its result.
  template <class F>
  auto onUi(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    loop.post([&task] { task(); });
    return result.get();
  }

  // An HTTP call of the session layer; its answer, however late it comes.
  Answer http(const std::function<void(AnswerFn)>& call) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    loop.post([call, promise] { call([promise](Answer a) { promise->set_value(std::move(a)); }); });
    if (answer.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {0, {}, ""};
    }
    return answer.get();
  }

  // A browser: its cookie, logged in as `user` (nothing: anonymous).
  std::string browser(const std::string& user = "") {
    std::string token = http([&](AnswerFn a) { a(sessions->open("")); }).cookieToken;
    if (!user.empty()) {
      json body = {{"name", user}, {"password", user + "-secret"}};
      Answer a = http([&, token](AnswerFn answer) { sessions->login(token, body.dump(), answer); });
      EXPECT_EQ(a.status, 200) << a.body.dump();
      token = a.cookieToken;
    }
    return token;
  }

  // A tab of the browser, connected; waits for its first snapshot.
  uint64_t tab(const std::string& token, const std::string& key = "") {
    uint64_t c = m_nextConnection++;
    sessions->opened(c, token, key);
    EXPECT_TRUE(out.waitFor(c, [](const Outboxes::Seen& s) { return s.count("snapshot") > 0; }));
    return c;
  }

  // After a token rotation (login, logout) the tab's connection is told to reconnect and
  // closed; the tab comes back with the browser's new cookie. The new connection.
  uint64_t reconnected(uint64_t c, const std::string& token) {
    EXPECT_TRUE(out.waitFor(c, [](const Outboxes::Seen& s) { return s.closed && s.count("reconnect") > 0; }));
    return tab(token, out.seen(c).session["tab"]);
  }

  void send(uint64_t connection, const json& msg) { sessions->received(connection, msg.dump()); }
  void type(uint64_t c, int slot, const std::string& digits) {
    send(c, {{"t", "click"}, {"i", slot}});
    send(c, {{"t", "keypad"}, {"k", "clear"}});
    for (char d : digits) send(c, {{"t", "keypad"}, {"k", std::string(1, d)}});
    send(c, {{"t", "keypad"}, {"k", "enter"}});
  }

  // The value a browser shows of a control's property.
  static json shown(const Outboxes::Seen& s, const std::string& control, const std::string& prop) {
    auto it = s.view.find(control);
    if (it == s.view.end() || !it->second.contains(prop)) return nullptr;
    return it->second[prop];
  }

  std::vector<json> auditTrail() {
    return onUi([&] { return std::vector<json>(auditLog->recent().begin(), auditLog->recent().end()); });
  }

  HostOptions options;
  std::unique_ptr<HostServices> services;
  std::unique_ptr<ComponentModule> module;
  UiLoop loop;
  Outboxes out;
  std::unique_ptr<UserStore> userStore;
  std::unique_ptr<AuditLog> auditLog;
  PasswordChecks checks;
  std::unique_ptr<Sessions> sessions;
  std::shared_ptr<io::ProcessIo> io;

 private:
  fs::path m_dir;
  std::thread m_ui;
  uint64_t m_nextConnection = 1;
};

}  // namespace tavrel::host::testing
