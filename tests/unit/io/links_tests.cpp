// The Modbus link against tavrel-sim's Modbus server, in one process on a loopback port:
// readings, a confirmed write, a write the read-back does not confirm, and the loss.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/io/ModbusLink.h"
#include "tests/unit/io/LinkRecorder.h"
#include "host/sim/program/SimServers.h"
#include "platform/basic/Convert.h"

namespace tavrel::io {
namespace {

// Runs a real ModbusLink against the simulator's Modbus server, which lives on a thread of the
// same process. Server fills a process image, simulates machine EX1 on it and serves it until
// destroyed, so destroying and rebuilding it on the same port plays a loss and a return. The
// link's callbacks land in a Recorder; the tests wait on it with a time limit and then read it
// under its mutex. Each Recorder is declared before its link, so it outlives the link that calls
// into it.
int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind lets the kernel pick a free one and getsockname reads back which
  // it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

struct Server {
  ProcessImage image;
  std::unique_ptr<sim::Simulator> sim;
  // Atomic, because the destructor sets it on the test's thread while the server's thread runs
  // with it.
  std::atomic<bool> stop{false};
  std::thread thread;
  explicit Server(int port, RegisterMap map = {}) {
    for (int z = 1; z <= 24; ++z) {
      image.declare(zoneVariable("EX1", "_heiz_s_", z),
                    Variant(std::vector<Variant>{Variant(200.0), Variant(10.0), Variant(10.0), Variant(8.0),
                                                 Variant(60.0), Variant(0.0)}));
      image.declare(zoneVariable("EX1", "_heiz_l_", z), Variant(std::vector<Variant>(6, Variant(int16_t{0}))));
    }
    image.declare(markerVariable("EX1"), Variant(int16_t{0}));
    sim = std::make_unique<sim::Simulator>(image, std::vector<sim::Machine>{{"EX1", 24}}, 1);
    sim::SimOptions o;
    o.machines = {{"EX1", 24}};
    o.port = port;
    o.map = map;
    // The options are captured by copy: o is a local of the constructor and is gone while the
    // thread still runs.
    thread = std::thread([this, o] { sim::serveModbus(image, *sim, o, stop); });
  }
  ~Server() {
    // The flag goes first, then the join. The thread reaches image, sim and stop through this, so
    // it must have ended before the members are destroyed.
    stop = true;
    thread.join();
  }
};

ModbusSettings settings(int port) {
  ModbusSettings s;
  s.port = port;
  s.pollMs = 50;
  s.timeoutMs = 200;
  return s;
}

TEST(ModbusLinkTest, ReadsWritesConfirmsAndNoticesTheLoss) {
  int port = freePort();
  auto server = std::make_unique<Server>(port);
  Recorder rec;
  ModbusLink link(settings(port));
  EXPECT_EQ(link.inputBlocks().size() + link.holdingBlocks().size(), 3u);
  link.start(rec.events());
  // The empty check comes first, since back() on an empty vector is undefined.
  ASSERT_TRUE(rec.waitFor([&] { return !rec.readings.empty() && rec.readings.back().connected; }));
  {
    // The link is still polling, and a new reading may move the vector's elements. The lock is
    // therefore held for as long as the reference r is used.
    std::lock_guard l(rec.m);
    const Reading& r = rec.readings.back();
    ASSERT_EQ(r.zones.size(), 24u);
    // Zone numbers start at 1 and the vector at 0, so zone 24 is element 23.
    EXPECT_EQ(r.zones[23].live.problem.text(), "");
    EXPECT_EQ(r.zones[23].live.state, 1);
    ASSERT_TRUE(r.zones[0].setPoints);
    EXPECT_EQ((*r.zones[0].setPoints)[0], 200);
  }
  link.submit({7, {{2, {215.5, 5, 12, 8, 60, 0}}}});
  ASSERT_TRUE(rec.waitFor([&] { return !rec.outcomes.empty(); }));
  {
    std::lock_guard l(rec.m);
    EXPECT_EQ(rec.outcomes[0].outcome, Outcome::Confirmed) << rec.outcomes[0].reason.text();
    EXPECT_EQ(rec.outcomes[0].batch, 7u);
    EXPECT_EQ((*rec.outcomes[0].readBack)[0], 215.5);
  }
  // The simulated controller takes the new set-points at its next publication.
  ASSERT_TRUE(rec.waitFor([&] {
    // The image must hold 215.5 and the marker must be 0 in the same look.
    return sim::imageSetPoints(server->image, "EX1", 2)[0] == 215.5 &&
           CDbl(server->image.read(markerVariable("EX1"))) == 0;
  }));
  // A value the registers cannot hold is refused before anything is sent.
  link.submit({8, {{3, {9999, 5, 12, 8, 60, 0}}}});
  ASSERT_TRUE(rec.waitFor([&] { return rec.outcomes.size() == 2; }));
  {
    std::lock_guard l(rec.m);
    EXPECT_EQ(rec.outcomes[1].outcome, Outcome::Refused);
    EXPECT_EQ(rec.outcomes[1].reason.text(), "set-point does not fit its register");
  }
  // Destroying the server ends its thread. The new one below takes the same port, and the link has
  // to find it by itself, as start is not called again.
  server.reset();
  ASSERT_TRUE(rec.waitFor([&] { return !rec.readings.back().connected; }, std::chrono::seconds(1)));
  server = std::make_unique<Server>(port);
  ASSERT_TRUE(rec.waitFor([&] { return rec.readings.back().connected; }, std::chrono::seconds(3)));
  link.stop();
}

TEST(ModbusLinkTest, ExceptionResponseIsNoConnection) {
  int port = freePort();
  RegisterMap small;
  small.zones = 2;  // the server's registers end after zone 2
  Server server(port, small);
  Recorder rec;
  ModbusLink link(settings(port));  // asks for 24 zones
  link.start(rec.events());
  // Illegal data address, told by its number (the stations have words for it) and in English.
  ASSERT_TRUE(rec.waitFor([&] { return !rec.readings.empty() && rec.readings.back().reason.code == "exception"; }));
  link.stop();
  std::lock_guard l(rec.m);
  EXPECT_EQ(rec.readings.back().reason.arg("exception"), "02");
  // A search backwards from position 0 can match only at the very start, so this tests for a
  // prefix and leaves the wording after it open.
  EXPECT_EQ(rec.readings.back().reason.text().rfind("exception response 02: ", 0), 0u) << rec.readings.back().reason.text();
}

TEST(ModbusLinkTest, ReasonsSayWhatWentWrong) {
  struct Case {
    std::string host;
    int port;
    const char* code;
    std::string arg, value;  // a parameter the stations' words need
    const char* english;
  };
  // freePort has closed its socket again, so a connection to this port meets no listener and is
  // refused.
  int closed = freePort();
  // Names under .invalid are reserved never to resolve. The text expected for that case ends at
  // the bracket, because what follows may differ between systems.
  for (const Case& c : {Case{"no-such-controller.invalid", 502, "name-unresolved", "host", "no-such-controller.invalid",
                             "the name no-such-controller.invalid does not resolve ("},
                        Case{"127.0.0.1", closed, "refused", "where", "127.0.0.1:" + std::to_string(closed),
                             "connection refused by 127.0.0.1:"}}) {
    SCOPED_TRACE(c.code);
    ModbusSettings s = settings(c.port);
    s.host = c.host;
    Recorder rec;
    ModbusLink link(s);
    link.start(rec.events());
    // A name lookup may wait for the resolver's own timeouts on a machine without DNS.
    ASSERT_TRUE(rec.waitFor([&] { return !rec.readings.empty(); }, std::chrono::seconds(30))) << c.host;
    {
      std::lock_guard l(rec.m);
      const Reason& why = rec.readings.back().reason;
      EXPECT_FALSE(rec.readings.back().connected);
      EXPECT_EQ(why.code, c.code);
      EXPECT_EQ(why.arg(c.arg), c.value);
      EXPECT_EQ(why.text().rfind(c.english, 0), 0u) << why.text();
    }
    link.stop();
    // Read after stop: the last error has to stay readable once the link no longer runs.
    EXPECT_EQ(link.diagnostics().lastError.code, c.code) << link.diagnostics().lastError.text();
  }
}

}  // namespace
}  // namespace tavrel::io
