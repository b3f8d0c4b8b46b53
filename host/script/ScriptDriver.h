// The headless driver: runs a JSON Lines script against one panel at a time, deterministically.
#pragma once

#include <iosfwd>
#include <string>

#include "host/core/HostOptions.h"

namespace tavrel::host {

// tavrel-host --script FILE|-: 0 at the end of the script, 2 on a malformed line or an
// unknown operation (with a message naming the line), 1 when the host cannot start.
int runScript(const HostOptions& options);

}  // namespace tavrel::host
