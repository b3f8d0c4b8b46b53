// The browser host: sessions, each with its own panel and client-local variables, on the
// UI loop; the network thread only hands it requests and sends what it gives back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <filesystem>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/core/ComponentModule.h"
#include "host/core/HostOptions.h"
#include "host/core/HostServices.h"
#include "host/server/Audit.h"
#include "host/server/NetServer.h"
#include "host/server/UiLoop.h"
#include "host/server/Users.h"
#include "host/sim/Simulator.h"

namespace tavrel::host {

class Host : public NetHandler {
 public:
  static constexpr size_t kMaxSessions = 64;
  static constexpr const char* kCookie = "tavrel_session";

  explicit Host(const HostOptions& options);
  ~Host() override;

  // Binds, prints the address and runs the UI loop until stop().
  int run();
  void stop() { m_loop.quit(); }

  // NetHandler (network thread)
  void httpRequest(HttpRequest request, HttpReply reply) override;
  bool acceptWebSocket(const HttpRequest& request) override;
  void wsOpen(uint64_t connection, const HttpRequest& request) override;
  void wsMessage(uint64_t connection, std::string text) override;
  void wsClosed(uint64_t connection) override;

 private:
  using Clock = std::chrono::steady_clock;
  using json = nlohmann::json;

  struct PendingBox {
    uint64_t id;
    std::string text;
  };

  struct Session {
    uint64_t id = 0;  // also the hold key of its panel input
    std::string token;
    std::string user;  // empty: nobody logged in
    int level = 0;
    std::string lang;
    ProcessImage local;  // client-local "Ch-1." variables
    std::unique_ptr<HostedControl> panel;
    vb::Timer* timer = nullptr;
    bool timerWasEnabled = false;
    Clock::time_point timerNext{};
    int pump = 0;  // UiLoop timer of the panel's timer
    std::set<uint64_t> connections;
    std::vector<PendingBox> boxes;  // message boxes open on this panel, innermost last
    std::set<uint64_t> repliedBoxes;
    Clock::time_point lastInput = Clock::now();
    Clock::time_point lastSeen = Clock::now();
    bool loginBusy = false;
    bool dispatching = false;
  };

  class Box;
  friend class Box;

  // Makes the session current: its language, its client-local variables, its message box.
  class Scope {
   public:
    Scope(Host& host, Session* s);
    ~Scope();

   private:
    Host& m_host;
    Session* m_saved;
  };
  void enter(Session* s);

  // --- UI thread ---------------------------------------------------------------------------
  Session* sessionByToken(const std::string& token);
  Session* sessionById(uint64_t id);
  Session& createSession();
  void destroySession(uint64_t id);
  void rotateToken(Session& s);
  void buildPanel(Session& s);
  void dropPanel(Session& s);
  void pumpTimer(Session& s);
  void attach(uint64_t connection, uint64_t sessionId);
  void detach(uint64_t connection);
  void handleInput(uint64_t sessionId, json msg);
  void handleLogin(const std::string& token, const std::string& body, HttpReply reply);
  void finishLogin(uint64_t sessionId, const std::optional<User>& user, bool ok, HttpReply reply);
  void handleLogout(const std::string& token, HttpReply reply);
  void handlePicture(const std::string& name, HttpReply reply);
  std::optional<std::string> wmfAsSvg(const std::string& path);
  void showBox(const std::string& text);
  void replyBox(uint64_t sessionId, uint64_t boxId);
  void heartbeat();
  void flush();
  void sendSnapshot(Session& s, std::optional<uint64_t> only = std::nullopt);
  void sendTo(Session& s, const json& msg);
  void broadcast(const json& msg);
  json sessionInfo(const Session& s) const;
  json snapshot(Session& s);
  json describe(const vb::Control& c, bool onlyChanged) const;
  json footerKeys(const vb::Control& footer) const;
  json panelState(Session& s) const;
  void audit(Session* s, const std::string& event, json entry);
  void onVariableWrite(const std::string& name, const Variant& value);
  void dropped(const Session* s, const std::string& why);
  std::string cookieHeader(const std::string& token) const;
  bool validToken(const std::string& token) const;
  std::string makeToken();

  // --- network thread --------------------------------------------------------------------
  void serveStatic(const HttpRequest& request, HttpReply reply);
  bool sameOrigin(const HttpRequest& request) const;

  HostOptions m_options;
  HostServices m_services;
  std::unique_ptr<ComponentModule> m_module;
  std::unique_ptr<sim::Simulator> m_sim;
  UserStore m_users;
  std::unique_ptr<AuditLog> m_audit;
  std::string m_secret;
  std::string m_webRoot;
  UiLoop m_loop;
  NetServer m_net;
  int m_port = 0;

  // UI thread only.
  std::map<uint64_t, std::unique_ptr<Session>> m_sessions;
  Session* m_current = nullptr;
  uint64_t m_nextSession = 1;
  uint64_t m_nextBox = 1;
  std::map<std::string, Variant> m_setPoints;  // last known set-point arrays, for old -> new
  std::map<uint64_t, uint64_t> m_connections;  // connection -> session
  std::map<std::string, std::pair<std::filesystem::file_time_type, std::string>> m_svgCache;

  // Shared with the network thread.
  mutable std::mutex m_netMutex;
  std::map<std::string, uint64_t> m_tokens;    // token -> session id
  std::map<uint64_t, uint64_t> m_connSession;  // connection -> session id

  // Password checks: one thread of their own (each check takes a while and 64 MiB), fed
  // by a short queue so that a flood of logins cannot pile up.
  static constexpr size_t kMaxPendingLogins = 8;
  std::thread m_verifier;
  std::mutex m_verifyMutex;
  std::condition_variable m_verifyWake;
  std::deque<std::function<void()>> m_verifyJobs;
  bool m_verifyStop = false;
};

}  // namespace tavrel::host
