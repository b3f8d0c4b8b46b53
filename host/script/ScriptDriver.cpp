#include "host/script/ScriptDriver.h"

#include <cstdio>

namespace tavrel::host {

int runScript(const HostOptions&) {
  std::fprintf(stderr, "tavrel-host: the script driver is not built yet\n");
  return 1;
}

}  // namespace tavrel::host
