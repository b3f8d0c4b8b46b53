// The screens on the session layer: their messages in the client message table, the footer
// keys the panel leaves to the host, each station's machine, the users over the user store,
// and the once-a-second tick of alarms and history on the UI loop.
#pragma once

#include <memory>

#include "host/auth/Audit.h"
#include "host/auth/PasswordChecks.h"
#include "host/auth/Users.h"
#include "host/core/HostOptions.h"
#include "host/core/HostServices.h"
#include "host/core/UiLoop.h"
#include "host/io/ProcessIo.h"
#include "host/screens/Screens.h"
#include "host/session/Sessions.h"
#include "host/sim/Simulator.h"

namespace tavrel::host {

class ScreenRoom;

struct ScreenParts {
  const HostOptions& options;
  HostServices& services;
  Sessions& sessions;
  UserStore& users;
  AuditLog& audit;
  PasswordChecks& checks;  // the password changes are checked and hashed there
  sim::Simulator* simulator;  // null without a simulated machine
  io::ProcessIo* io = nullptr;  // the process connections, for their "connection lost" alarms
};

// Adds the screens' messages to the session layer's table (before the host serves) and
// answers the room that owns them; start() puts its tick on the loop. Raises
// std::runtime_error when the history database cannot be opened.
std::unique_ptr<ScreenRoom> addScreenMessages(ScreenParts parts);

class ScreenRoom {
 public:
  virtual ~ScreenRoom() = default;
  virtual void start(UiLoop& loop) = 0;
  virtual screens::Screens& screens() = 0;
};

}  // namespace tavrel::host
