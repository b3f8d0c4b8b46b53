// Stations on a real session layer: the built component module, a private copy of the
// installation tree, a UI loop driven by the test, and an outbox that records what each
// connection was sent. Used by the session tests and the client message fuzz target.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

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

// A copy of the built tree without the host's own folder, removed with the object.
struct TreeCopy {
  explicit TreeCopy(const std::string& from) {
    root = fs::temp_directory_path() / ("tavrel-stations-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::remove_all(root);
    fs::create_directories(root);
    for (const auto& e : fs::directory_iterator(from))
      if (e.path().filename() != "Host") fs::copy(e.path(), root / e.path().filename(), fs::copy_options::recursive);
    fs::create_directories(root / "Host");
  }
  ~TreeCopy() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
};

class Stations : public host::Outbox {
 public:
  Stations(const std::string& tree, const std::string& module)
      : copy(tree),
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
    sessions.start();
    // Nobody is there to press OK: every message box is answered at once.
    loop.addTimer(std::chrono::milliseconds(1), [this] {
      for (const auto& [id, s] : sessions.all())
        for (const auto& b : s->boxes) sessions.replyBox(id, b.id);
    });
  }

  // Outbox
  void send(uint64_t connection, std::string text) override {
    std::lock_guard lock(mutex);
    sent[connection].push_back(std::move(text));
  }
  void close(uint64_t connection) override {
    std::lock_guard lock(mutex);
    closed.insert(connection);
  }

  // A station (a browser tab) with its panel and one connection; logged in as `user` at
  // `level` when a user is given.
  host::Session& station(uint64_t connection, const std::string& user = "", int level = 0) {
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

  // Runs the loop until all that is queued now has been dispatched.
  void settle() {
    bool done = false;
    loop.post([&] { done = true; });
    loop.runNested([&] { return done; }, 0);
  }

  std::vector<std::string> sentTo(uint64_t connection) {
    std::lock_guard lock(mutex);
    return sent[connection];
  }
  void forget() {
    std::lock_guard lock(mutex);
    sent.clear();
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

  std::mutex mutex;
  std::map<uint64_t, std::vector<std::string>> sent;
  std::set<uint64_t> closed;

 private:
  static host::HostOptions makeOptions(const std::string& tree, const std::string& module) {
    host::HostOptions o;
    o.install = tree;
    o.module = module;
    o.simulate = false;
    return o;
  }
};

}  // namespace tavrel::testing
