#include "host/server/Server.h"

#include <cstdio>

namespace tavrel::host {

int runServer(const HostOptions&) {
  std::fprintf(stderr, "tavrel-host: the browser server is not built yet\n");
  return 1;
}

int runUsers(const HostOptions&, int, char**) {
  std::fprintf(stderr, "tavrel-host: user management is not built yet\n");
  return 1;
}

}  // namespace tavrel::host
