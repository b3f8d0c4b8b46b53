// The MQTT link against Debian's mosquitto on a free loopback port, with the controller played
// by a libmosquitto client of the test or by tavrel-sim as a process of its own: what counts as
// live, float32 echoes, the flood's hand-over bound, and a frozen controller's commands.
#include <gtest/gtest.h>

#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "host/io/MqttLink.h"
#include "tests/unit/io/LinkRecorder.h"

namespace tavrel::io {
namespace {

using namespace std::chrono_literals;

// Runs a real MqttLink against a mosquitto process started for each test on a free loopback port.
// Process owns a child and ends it, Broker adds the configuration file and waits until the port
// answers, and Client is a plain MQTT client that plays the controller or looks on. The link
// reports to a Recorder, which the tests wait on with time limits. The last test runs tavrel-sim
// as a process so that it can be frozen and woken with signals. Within a test the broker is
// declared first, so the clients and the link are gone before it ends.
int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

// Tells whether something accepts connections on the port by making one and closing it at once.
// Broker polls this to learn when mosquitto is ready.
bool listening(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// A child process tied to the object's lifetime. The pid is open to the tests because one of them
// stops and continues the child with signals.
struct Process {
  pid_t pid = -1;
  Process(std::vector<std::string> argv) {
    pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test killed midway leaves nothing behind
      std::vector<char*> a;
      // The pointers refer to the child's own copy of argv, which stays in place until execv
      // replaces the program.
      for (auto& s : argv) a.push_back(s.data());
      // execv finds the end of the arguments by this null pointer. It does no search along PATH,
      // so the first argument has to be the program's path.
      a.push_back(nullptr);
      ::execv(a[0], a.data());
      ::_exit(127);
    }
  }
  // Ends the child politely, then by force. SIGCONT comes first because a stopped process would
  // not act on SIGTERM until continued. The loop allows 100 times 20 ms, about two seconds, before
  // SIGKILL; waitpid also reaps the child, so no zombie stays behind.
  ~Process() {
    // After a failed fork the pid is -1, and kill with -1 would signal every process this user may
    // signal.
    if (pid <= 0) return;
    ::kill(pid, SIGCONT);
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      // With WNOHANG the call returns 0 while the child still runs and its pid once it has ended.
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

struct Broker {
  int port = freePort();
  // Built from port, which must therefore be declared before it. The port in the name keeps
  // brokers that run side by side from sharing a file.
  std::filesystem::path conf = std::filesystem::temp_directory_path() / ("tavrel-mqtt-" + std::to_string(port) + ".conf");
  std::unique_ptr<Process> proc;
  Broker() {
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before mosquitto starts and reads it.
    std::ofstream(conf) << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
    proc = std::make_unique<Process>(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", conf.string()});
    // Up to 200 tries 25 ms apart, about five seconds; the loop ends as soon as the port accepts a
    // connection.
    for (int i = 0; i < 200 && !listening(port); ++i) std::this_thread::sleep_for(25ms);
  }
  ~Broker() {
    // The broker ends before its configuration file is removed.
    proc.reset();
    std::filesystem::remove(conf);
  }
};

// A controller (or an onlooker) as a plain MQTT client with its own network thread.
struct Client {
  mosquitto* m = nullptr;
  // Guards got, which the network thread fills and saw searches.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> got;
  // Runs on the network thread and is read there without the lock, so it has to be set before
  // subscribe lets messages in.
  std::function<void(const std::string&, const std::string&)> onMessage;
  Client(int port, const std::string& id) {
    mosquitto_lib_init();
    // The last argument comes back to the callback as self, which is how a function without
    // captures finds its Client.
    m = mosquitto_new(id.c_str(), true, this);
    mosquitto_message_callback_set(m, [](mosquitto*, void* self, const mosquitto_message* msg) {
      auto* c = static_cast<Client*>(self);
      // The payload is bytes with a length and no terminating zero, so the string is built from
      // both.
      std::string t = msg->topic, p(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
      // Called before the lock is taken, so a handler may publish or take its time without
      // blocking saw.
      if (c->onMessage) c->onMessage(t, p);
      std::lock_guard l(c->mu);
      c->got.emplace_back(t, p);
      c->cv.notify_all();
    });
    mosquitto_connect(m, "127.0.0.1", port, 10);
    mosquitto_loop_start(m);
  }
  ~Client() {
    // Disconnecting lets the network thread finish, loop_stop waits for it, and only then may the
    // handle it used be destroyed.
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, true);
    mosquitto_destroy(m);
  }
  void subscribe(const std::string& filter) {
    mosquitto_subscribe(m, nullptr, filter.c_str(), 1);
    // The broker's answer to the subscription is not awaited; the pause gives it time to take
    // effect before the test goes on.
    std::this_thread::sleep_for(200ms);
  }
  void publish(const std::string& topic, const std::string& body, bool retain = false, int qos = 1) {
    mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(body.size()), body.data(), qos, retain);
  }
  // Searches everything received so far, so a message that came before the call counts too.
  // Otherwise it waits for new ones until the time is up and then returns false.
  bool saw(const std::string& topic, const std::string& payload, std::chrono::milliseconds within = 5s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, within, [&] {
      for (auto& [t, p] : got)
        if (t == topic && p == payload) return true;
      return false;
    });
  }
};

MqttSettings settings(int port, const std::string& prefix = "plant/EX1") {
  MqttSettings s;
  s.port = port;
  s.prefix = prefix;
  s.clientId = "tavrel-host-EX1-" + std::to_string(::getpid());
  // A command without a matching state for this long is reported as unconfirmed.
  s.confirmMs = 800;
  s.periodMs = 100;  // stale after 300 ms
  return s;
}

const std::string kLive = R"({"fault":0,"state":1,"actual":201.5,"output":30})";

TEST(MqttLinkTest, LiveOnlyWhileFreshARetainedOneIsStale) {
  Broker broker;
  Client controller(broker.port, "controller");
  controller.publish("plant/EX1/zone/1/live", kLive, true);  // left over on the broker
  controller.publish("plant/EX1/zone/01/live", kLive);         // no zone of the layout
  // Gives the broker time to store the retained message, so that the link finds it when it
  // subscribes.
  std::this_thread::sleep_for(200ms);
  Recorder rec;
  MqttLink link(settings(broker.port), 24);
  link.start(rec.events());
  ASSERT_TRUE(rec.waitFor([&] { return rec.zone(1) == Quality::Stale; }));
  controller.publish("plant/EX1/zone/2/live", kLive);
  ASSERT_TRUE(rec.waitFor([&] { return rec.zone(2) == Quality::Live; }));
  // Silent: stale after maxAgeMs, not "no connection", and the last values are kept.
  ASSERT_TRUE(rec.waitFor([&] { return rec.zone(2) == Quality::Stale; }, 2s));
  {
    std::lock_guard l(rec.m);
    EXPECT_EQ(rec.readings.back().zones[1].live.actual, 201.5);
    EXPECT_TRUE(rec.readings.back().connected);
    // Zone 1 was never live, yet the value of its retained message is shown along with the stale
    // mark.
    EXPECT_EQ(rec.readings.back().zones[0].live.actual, 201.5);
  }
  // One fresh message is enough to make a stale zone live again.
  controller.publish("plant/EX1/zone/2/live", kLive);
  ASSERT_TRUE(rec.waitFor([&] { return rec.zone(2) == Quality::Live; }));
  link.stop();
}

TEST(MqttLinkTest, AFloat32EchoConfirmsAndTheCommandIsClearedAfter) {
  Broker broker;
  Client controller(broker.port, "controller");
  controller.onMessage = [&](const std::string& t, const std::string& p) {
    SetPointValues v{};
    // Passes over other zones and whatever does not parse as set-points, so only real commands are
    // echoed.
    if (t != "plant/EX1/zone/3/command" || !parseSetPointMessage(p, v)) return;
    // Narrowing to float and back does what a controller with 32-bit values does: 200.1 becomes
    // 200.10000610351562.
    for (double& x : v) x = static_cast<double>(static_cast<float>(x));
    controller.publish("plant/EX1/zone/3/state", setPointMessage(v), true);
  };
  controller.subscribe("plant/EX1/zone/+/command");
  Recorder rec;
  MqttLink link(settings(broker.port), 24);
  link.start(rec.events());
  ASSERT_TRUE(rec.waitFor([&] { return !rec.readings.empty() && rec.readings.back().connected; }));
  link.submit({5, {{3, {200.1, 10.3, 10, 8.7, 60, 0}}}});
  ASSERT_TRUE(rec.waitFor([&] { return !rec.outcomes.empty(); }));
  {
    std::lock_guard l(rec.m);
    EXPECT_EQ(rec.outcomes[0].outcome, Outcome::Confirmed) << rec.outcomes[0].reason.text();
    // The read-back is the controller's value as it was shown, not the 200.1 that was asked for.
    EXPECT_EQ((*rec.outcomes[0].readBack)[0], 200.10000610351562);
  }
  // In MQTT an empty retained message deletes the one kept for its topic, so a controller that
  // subscribes later does not find the old command.
  EXPECT_TRUE(controller.saw("plant/EX1/zone/3/command", ""));
  // The diagnostics count the command, its confirmation and the controller's message, and
  // time the round trip from the command to the confirming state.
  LinkDiagnostics d = link.diagnostics();
  EXPECT_TRUE(d.messages);
  EXPECT_EQ(d.commandsPerMinute, 1);
  EXPECT_EQ(d.confirmedPerMinute, 1);
  EXPECT_EQ(d.notConfirmedPerMinute, 0);
  EXPECT_GE(d.messagesPerMinute, 1);
  EXPECT_EQ(d.roundTrips, 1);
  EXPECT_GT(d.roundTripP50Ms, 0);
  EXPECT_GT(d.lastGood, 0);
  EXPECT_TRUE(d.lastError.empty()) << d.lastError.text();
  link.stop();
}

TEST(MqttLinkTest, AFloodIsHandedOverAtABoundedRateTheNewestLast) {
  Broker broker;
  Recorder rec;
  MqttLink link(settings(broker.port), 24);
  link.start(rec.events());
  ASSERT_TRUE(rec.waitFor([&] { return !rec.readings.empty() && rec.readings.back().connected; }));
  size_t before = rec.readings.size();
  Client controller(broker.port, "flood");
  auto start = std::chrono::steady_clock::now();
  const int n = 20000;
  // The zones take turns and the value grows by one per round. For i = 50 this is zone 50 % 24 + 1
  // = 3 with 100 + 50 / 24 % 100 = 102. Values stay within 100 to 199.
  for (int i = 0; i < n; ++i)
    controller.publish("plant/EX1/zone/" + std::to_string(i % 24 + 1) + "/live",
                       R"({"fault":0,"state":1,"actual":)" + std::to_string(100 + i / 24 % 100) + R"(,"output":30})",
                       false, 0);
  // 249.5 lies outside the flood's values, so seeing it proves that the newest message came
  // through. It goes out with QoS 1 because QoS 0 messages may be lost.
  controller.publish("plant/EX1/zone/1/live", R"({"fault":0,"state":1,"actual":249.5,"output":30})", false, 1);
  ASSERT_TRUE(rec.waitFor([&] { return rec.readings.back().connected && rec.readings.back().zones[0].live.actual == 249.5; }, 20s))
      << rec.readings.back().reason.text();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // Stopped before the count below, so that no further reading is added. The bound grows with the
  // time taken: were the period 100 ms, 2050 ms would allow 20 + 3 = 23 readings.
  link.stop();
  // However many messages came, the host got at most one reading per hand-over period.
  EXPECT_LE(rec.readings.size() - before, static_cast<size_t>(took / MqttLink::kHandOverMs + 3)) << took << " ms";
}

// The directory of the running test program, taken from the kernel's link to it. tavrel-sim is
// expected to lie beside it, whatever the working directory.
std::string binDir() { return std::filesystem::canonical("/proc/self/exe").parent_path().string(); }

TEST(MqttLinkTest, AFrozenControllerDropsTheCommandPastItsDeadlineAndTheHostSaysFailed) {
  Broker broker;
  Process sim({binDir() + "/tavrel-sim", "--mqtt", "127.0.0.1:" + std::to_string(broker.port), "--machine", "EX1",
               "--prefix", "plant"});
  Client watcher(broker.port, "watcher");
  // The # takes in every topic below zone 4, the command as well as the states, and it is in place
  // before the link sends anything.
  watcher.subscribe("plant/EX1/zone/4/#");
  Recorder rec;
  MqttLink link(settings(broker.port), 24);
  link.start(rec.events());
  // Waits for set-points too, since the command below is built from the values the machine really
  // holds.
  ASSERT_TRUE(rec.waitFor([&] { return rec.zone(4) == Quality::Live && rec.readings.back().zones[3].setPoints; }, 10s));
  SetPointValues old;
  {
    std::lock_guard l(rec.m);
    old = *rec.readings.back().zones[3].setPoints;
  }
  SetPointValues wanted = old;
  // Seven away from the old value, far more than rounding could explain, so the old and the new
  // value cannot be mistaken for each other.
  wanted[0] = old[0] + 7;
  ::kill(sim.pid, SIGSTOP);
  // The simulator is already frozen here, so the command reaches the broker but no one answers it.
  link.submit({9, {{4, wanted}}});
  ASSERT_TRUE(rec.waitFor([&] { return !rec.outcomes.empty(); }));
  {
    std::lock_guard l(rec.m);
    EXPECT_EQ(rec.outcomes[0].outcome, Outcome::Unconfirmed);
  }
  EXPECT_TRUE(watcher.saw("plant/EX1/zone/4/command", ""));  // withdrawn
  {
    LinkDiagnostics d = link.diagnostics();
    EXPECT_EQ(d.commandsPerMinute, 1);
    EXPECT_EQ(d.confirmedPerMinute, 0);
    EXPECT_EQ(d.notConfirmedPerMinute, 1);
    EXPECT_EQ(d.roundTrips, 0);  // only confirmations are timed
    EXPECT_EQ(d.lastError.code, "not-confirmed");
    EXPECT_EQ(d.lastError.arg("zone"), "4");
  }
  // About 800 ms have passed waiting for the confirmation; with these 600 ms more the command is
  // past its deadline when the simulator wakes.
  std::this_thread::sleep_for(600ms);
  ::kill(sim.pid, SIGCONT);
  // The same batch gets a second outcome: unconfirmed was only provisional, and the final word
  // comes after the controller runs again.
  ASSERT_TRUE(rec.waitFor([&] { return rec.outcomes.size() == 2; }, 10s));
  {
    std::lock_guard l(rec.m);
    EXPECT_EQ(rec.outcomes[1].outcome, Outcome::Failed) << rec.outcomes[1].reason.text();
    EXPECT_EQ(rec.outcomes[1].batch, 9u);
  }
  // And the machine really kept its value: its state, as it publishes it now.
  std::this_thread::sleep_for(1200ms);
  SetPointValues now{};
  ASSERT_TRUE(rec.waitFor([&] {
    if (rec.zone(4) != Quality::Live || !rec.readings.back().zones[3].setPoints) return false;
    // Copied within the same look that finds the zone live and its set-points present.
    now = *rec.readings.back().zones[3].setPoints;
    return true;
  }));
  link.stop();
  EXPECT_EQ(now[0], old[0]);
}

}  // namespace
}  // namespace tavrel::io
