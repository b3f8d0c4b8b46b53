// Fuzz target for the client message table with real panels behind it: an input is a few
// lines, each a WebSocket text from one of three stations (anonymous, an operator at level
// 1, the service user), handed on exactly as the endpoint does. The stations live for the
// whole run, so a sequence can open a mask, type, drag and accept.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "tests/unit/session/Stations.h"

namespace {

struct Run {
  tavrel::testing::Stations st{TAVREL_TEST_TREE, TAVREL_TEST_MODULE};
  tavrel::host::Session* stations[3] = {};
  int inputs = 0;
  Run() {
    stations[0] = &st.station(1);
    stations[1] = &st.station(2, "op", 1);
    stations[2] = &st.station(3, "service", 5);
  }
};

Run& run() {
  static auto* r = new Run;  // never destroyed: the module's tables outlive any exit order
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  Run& r = run();
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    // The first character picks the station.
    tavrel::host::Session* s = r.stations[static_cast<unsigned char>(line[0]) % 3];
    r.st.input(*s, line.substr(1));
  }
  // Keep what the outbox holds small; the stations keep their state.
  r.st.forget();
  // Now and then the heartbeat (idle checks, preset watch) runs as well.
  if (++r.inputs % 64 == 0) r.st.sessions.heartbeat();
  return 0;
}
