// The interactive host: UI loop, simulated machine, HTTP and WebSocket server for browsers.
#pragma once

#include "host/core/HostOptions.h"

namespace tavrel::host {

// Runs until stopped (SIGINT/SIGTERM); returns the process exit code.
int runServer(const HostOptions& options);

// tavrel-host users add|remove|list ...; returns the process exit code.
int runUsers(const HostOptions& options, int argc, char** argv);

}  // namespace tavrel::host
