// The browser host: puts the pieces together (services, component module, simulated
// machine, users, audit trail, the stations) and routes what the network thread receives:
// HTTP calls, static files, pictures and the WebSocket endpoint. Nothing here touches a
// panel; the session layer does that on the UI loop.
#pragma once

#include <memory>
#include <string>

#include "host/auth/Audit.h"
#include "host/auth/PasswordChecks.h"
#include "host/auth/Users.h"
#include "host/core/ComponentModule.h"
#include "host/core/HostOptions.h"
#include "host/core/HostServices.h"
#include "host/core/UiLoop.h"
#include "host/io/ProcessIo.h"
#include "host/server/NetServer.h"
#include "host/screens/ScreenMessages.h"
#include "host/server/Pictures.h"
#include "host/session/Outbox.h"
#include "host/session/Sessions.h"
#include "host/sim/Simulator.h"

namespace tavrel::host {

class Host : public NetHandler, public Outbox {
 public:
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

  // Outbox (any thread)
  void send(uint64_t connection, std::string text) override { m_net.send(connection, std::move(text)); }
  void sendSnapshot(uint64_t connection, std::string text) override {
    m_net.send(connection, std::move(text), NetServer::Kind::snapshot);
  }
  void close(uint64_t connection) override { m_net.close(connection); }
  void sendAll(Batch batch) override { m_net.sendAll(std::move(batch)); }
  void sendDeltas(Batch batch) override { m_net.sendAll(std::move(batch), NetServer::Kind::diff); }

 private:
  void serveStatic(const HttpRequest& request, HttpReply reply);
  bool sameOrigin(const HttpRequest& request) const;

  HostOptions m_options;
  HostServices m_services;
  std::unique_ptr<ComponentModule> m_module;
  std::shared_ptr<io::ProcessIo> m_io;  // the machines on Modbus TCP or MQTT; the variable service
  std::unique_ptr<sim::Simulator> m_sim;  // the machines simulated in the host
  UserStore m_users;
  std::unique_ptr<AuditLog> m_audit;
  PasswordChecks m_checks;
  std::string m_webRoot;
  UiLoop m_loop;
  NetServer m_net;
  std::unique_ptr<Sessions> m_sessions;
  std::unique_ptr<ScreenRoom> m_screens;
  Pictures m_pictures;  // UI thread only
  int m_port = 0;
  bool m_tls = false;  // set before the network thread starts
};

}  // namespace tavrel::host
