// tavrel-load: many browsers on one host, over the real protocol. Starts tavrel-host over a
// private copy of the installation tree, then opens clients the way the browser client does
// (POST /api/session for a cookie, a WebSocket on /ws with that cookie and the page's
// Origin), in steps of 10, 100, 1,000 ... clients. Each step reports the host's CPU (share of
// one core, and per client), its resident memory, the bytes each client receives per second
// and the time from an input to the diff that shows it, measured by a few logged-in "probe"
// clients dragging a knob. A host that no longer answers shows up as stalled clients; one
// that is full shows up as refused ones.
#include <utility>  // before Asio: Boost 1.74 with g++ 12

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "LoadSupport.h"

namespace {

using namespace tavrel::load;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
namespace fs = std::filesystem;

struct Options {
  std::string host = TAVREL_HOST_EXE;
  std::string module = TAVREL_MODULE;
  std::string tree = TAVREL_INSTALL_TREE;
  std::string web = TAVREL_WEB_ROOT;
  std::vector<int> steps = {10, 100, 1000};
  int probes = 4;          // logged-in clients among those of each step that drag a knob
  double seconds = 10;     // measuring window per step
  double settle = 3;       // after the step's clients are connected, before measuring
  int inputsPerSecond = 20;  // knob moves per probe and second
  std::string attach;      // "host:port" of a running host instead of starting one
  std::string password;    // with --attach: the service user's password
};

// --- clients ------------------------------------------------------------------------------------

struct Stats {
  long connected = 0;
  long refused = 0;     // the host said no (an HTTP error or a closed socket)
  long failed = 0;      // no answer in time
};

struct Client {
  int number = 0;
  bool probe = false;
  bool open = false;
  bool closed = false;
  int knob = 1;  // the probe's zone
  std::string cookie;
  std::unique_ptr<ws::stream<beast::tcp_stream>> socket;
  Clock::time_point lastMessage{};
  // The probe's input in flight: when it was sent, and the set-point whose diff answers it.
  std::optional<Clock::time_point> sentAt;
  std::string answerKey;
};

// What one measuring window saw.
struct Window {
  double elapsed = 0;
  double cpu = 0;          // the host's CPU time over the window, % of one core
  long watcherBytes = 0;   // WebSocket payload received by the clients that only watch
  long watcherMessages = 0;  // and the messages it came in
  std::vector<double> latencies;  // ms, input to the diff that shows it
  long lostInputs = 0;     // inputs whose diff did not come within a second
  long maxStalled = 0;     // most open clients at once without a message for 1.5 s
};

struct Run {
  Endpoint ep;
  Options options;
  std::string password;
  Stats stats;
  Window* window = nullptr;  // while measuring
  bool inputs = false;       // the probes drag their knobs
  bool quit = false;
  std::vector<std::shared_ptr<Client>> clients;
};

// Whether a delta carries a new value for the control of that key.
bool answers(const json& msg, const std::string& key) {
  auto changes = msg.find("changes");
  if (changes == msg.end() || !changes->is_object()) return false;
  auto it = changes->find(key);
  return it != changes->end() && it->is_object() && it->contains("value");
}

asio::awaitable<void> readLoop(Run& run, std::shared_ptr<Client> c) {
  beast::flat_buffer buffer;
  try {
    for (;;) {
      buffer.clear();
      co_await c->socket->async_read(buffer, asio::use_awaitable);
      auto now = Clock::now();
      c->lastMessage = now;
      if (run.window && !c->probe) {
        run.window->watcherBytes += static_cast<long>(buffer.size());
        ++run.window->watcherMessages;
      }
      if (c->probe && c->sentAt) {
        auto text = beast::buffers_to_string(buffer.data());
        if (text.find("\"delta\"") != std::string::npos) {
          auto msg = json::parse(text, nullptr, false);
          if (!msg.is_discarded() && answers(msg, c->answerKey)) {
            if (run.window && run.inputs)
              run.window->latencies.push_back(std::chrono::duration<double, std::milli>(now - *c->sentAt).count());
            c->sentAt.reset();
          }
        }
      }
    }
  } catch (const std::exception&) {
  }
  c->open = false;
  c->closed = true;
}

asio::awaitable<void> sendText(std::shared_ptr<Client> c, std::string text) {
  try {
    c->socket->text(true);
    co_await c->socket->async_write(asio::buffer(text), asio::use_awaitable);
  } catch (const std::exception&) {
  }
}

// Built outside the coroutines: g++ 12 miscompiles initializer lists inside them.
std::string knobMessage(const char* event, int knob, int x) {
  return json{{"t", "knob"}, {"e", event}, {"i", knob}, {"x", x}}.dump();
}

// A refusal after failed logins names its wait; one of a full checker queue does not.
bool retryAfter(const http::response<http::string_body>& r) {
  auto j = json::parse(r.body(), nullptr, false);
  return j.is_object() && j.contains("retryAfter");
}

std::string loginBody(const std::string& password) {
  return json{{"name", "service"}, {"password", password}}.dump();
}

// A probe drags its knob back and forth: down once, then a move every period, each to the
// other side, so that every move changes the set-point.
asio::awaitable<void> probeLoop(Run& run, std::shared_ptr<Client> c) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  const int start = 1000;
  co_await sendText(c, knobMessage("down", c->knob, start));
  c->answerKey = "SollWert(" + std::to_string((c->knob - 1) * 6 + 1) + ")";
  bool right = true;
  auto period = std::chrono::microseconds(1000000 / std::max(1, run.options.inputsPerSecond));
  while (c->open && !run.quit) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    if (!run.inputs) continue;
    if (c->sentAt) {
      if (Clock::now() - *c->sentAt < std::chrono::seconds(1)) continue;  // still waiting
      if (run.window) ++run.window->lostInputs;
      c->sentAt.reset();
    }
    int x = right ? start + 240 : start - 240;
    right = !right;
    c->sentAt = Clock::now();
    co_await sendText(c, knobMessage("move", c->knob, x));
  }
}

// Session, optional login, WebSocket; then reads until the socket closes.
asio::awaitable<void> connectClient(Run& run, std::shared_ptr<Client> c) {
  auto ex = co_await asio::this_coro::executor;
  try {
    auto r = co_await request(run.ep, "/api/session", "", "");
    if (r.result() != http::status::ok) {
      ++run.stats.refused;
      co_return;
    }
    c->cookie = cookieOf(r);
    if (c->probe) {
      std::string body = loginBody(run.password);
      auto l = co_await request(run.ep, "/api/login", c->cookie, body);
      // The host checks two passwords of one address at a time and refuses more (429) to
      // keep its checker for everyone: the probes all come from 127.0.0.1, so a probe that
      // was refused tries again once the others' checks are done, as an operator would.
      asio::steady_timer retry(ex);
      for (int tries = 0; l.result() == http::status::too_many_requests && !retryAfter(l) && tries < 40; ++tries) {
        retry.expires_after(std::chrono::milliseconds(250));
        co_await retry.async_wait(asio::use_awaitable);
        l = co_await request(run.ep, "/api/login", c->cookie, body);
      }
      if (l.result() != http::status::ok) {
        std::fprintf(stderr, "tavrel-load: probe %d: login refused (%d)\n", c->number, l.result_int());
        ++run.stats.refused;
        co_return;
      }
      if (auto fresh = cookieOf(l); !fresh.empty()) c->cookie = fresh;
    }
    c->socket = std::make_unique<ws::stream<beast::tcp_stream>>(ex);
    auto& s = *c->socket;
    beast::get_lowest_layer(s).expires_after(std::chrono::seconds(10));
    co_await beast::get_lowest_layer(s).async_connect(
        tcp::endpoint(asio::ip::make_address(run.ep.address), static_cast<unsigned short>(run.ep.port)),
        asio::use_awaitable);
    std::string cookie = c->cookie, origin = run.ep.origin();
    s.set_option(ws::stream_base::decorator([cookie, origin](ws::request_type& req) {
      req.set(http::field::cookie, cookie);
      req.set(http::field::origin, origin);
    }));
    co_await s.async_handshake(run.ep.address + ":" + std::to_string(run.ep.port), "/ws", asio::use_awaitable);
    beast::get_lowest_layer(s).expires_never();
    // The first message is the snapshot: only then is the client connected, as a browser.
    beast::flat_buffer first;
    co_await s.async_read(first, asio::use_awaitable);
    c->open = true;
    c->lastMessage = Clock::now();
    ++run.stats.connected;
  } catch (const beast::system_error& e) {
    if (e.code() == beast::error::timeout) ++run.stats.failed;
    else ++run.stats.refused;
    co_return;
  } catch (const std::exception&) {
    ++run.stats.refused;
    co_return;
  }
  if (c->probe) asio::co_spawn(ex, probeLoop(run, c), asio::detached);
  co_await readLoop(run, c);
}


// One window of `seconds`: the host's CPU over it, and the clients' messages while it lasts.
// Stalled: an open client that went more than 1.5 s without any message (the host sends a
// heartbeat every 500 ms; the browser client gives up after 1.5 s).
template <class Drive>
Window measure(Run& run, pid_t pid, double seconds, bool inputs, Drive& drive) {
  Window w;
  run.inputs = inputs;
  if (inputs) drive(0.5);  // the first answers of the drag are not yet part of it
  run.window = &w;
  double cpu0 = pid ? cpuSeconds(pid) : 0;
  auto t0 = Clock::now();
  auto end = t0 + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  while (Clock::now() < end) {
    drive(0.25);
    auto now = Clock::now();
    long stalled = 0;
    for (auto& c : run.clients)
      if (c->open && now - c->lastMessage > std::chrono::milliseconds(1500)) ++stalled;
    w.maxStalled = std::max(w.maxStalled, stalled);
  }
  w.elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  w.cpu = pid ? (cpuSeconds(pid) - cpu0) / w.elapsed * 100.0 : 0;
  run.window = nullptr;
  run.inputs = false;
  return w;
}

void usage() {
  std::fprintf(stderr,
               "usage: tavrel-load [--steps 10,100,1000] [--seconds S] [--probes N] [--rate MOVES]\n"
               "                   [--host FILE] [--module FILE] [--tree DIR] [--web DIR]\n"
               "                   [--attach HOST:PORT --password PW]\n");
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
      return argv[++i];
    };
    if (a == "--steps") {
      o.steps.clear();
      std::stringstream ss(value());
      std::string part;
      while (std::getline(ss, part, ',')) o.steps.push_back(std::stoi(part));
    } else if (a == "--seconds") o.seconds = std::stod(value());
    else if (a == "--settle") o.settle = std::stod(value());
    else if (a == "--probes") o.probes = std::stoi(value());
    else if (a == "--rate") o.inputsPerSecond = std::stoi(value());
    else if (a == "--host") o.host = value();
    else if (a == "--module") o.module = value();
    else if (a == "--tree") o.tree = value();
    else if (a == "--web") o.web = value();
    else if (a == "--attach") o.attach = value();
    else if (a == "--password") o.password = value();
    else if (a == "--help" || a == "-h") return false;
    else throw std::runtime_error("unknown option " + a);
  }
  std::sort(o.steps.begin(), o.steps.end());
  return !o.steps.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  try {
    if (!parse(argc, argv, o)) {
      usage();
      return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavrel-load: %s\n", e.what());
    usage();
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  HostProcess host;
  asio::io_context io;  // outlives the clients and their sockets
  Run run;
  run.options = o;
  if (o.attach.empty()) {
    // every client comes from 127.0.0.1: no caps per client address
    if (!startHost({o.host, o.module, o.tree, o.web}, host, {"--per-address", "0"})) return 1;
    run.ep.port = host.port;
    run.password = host.password;
  } else {
    auto colon = o.attach.rfind(':');
    run.ep.address = o.attach.substr(0, colon);
    run.ep.port = std::stoi(o.attach.substr(colon + 1));
    run.password = o.password;
  }
  pid_t pid = host.pid;

  auto ioDrive = [&](double seconds) {
    io.restart();
    io.run_for(std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
  };

  std::printf("%8s %9s %9s %9s %9s %9s %8s %8s %8s %8s %8s %8s %8s\n", "clients", "connected", "refused", "CPU%",
              "CPU%/cl", "CPU%in", "RSS MB", "B/cl/s", "msg/cl/s", "inputs", "p50 ms", "p99 ms", "stalled");
  std::fflush(stdout);
  int made = 0;
  for (int step : o.steps) {
    // The probes are the first clients of the first step; the others only watch.
    while (made < step) {
      auto c = std::make_shared<Client>();
      c->number = ++made;
      c->probe = made <= o.probes;
      c->knob = (made - 1) % 6 + 1;
      run.clients.push_back(c);
      asio::co_spawn(io, connectClient(run, c), asio::detached);
      // Browsers do not all arrive in the same millisecond: a few at a time.
      if (made % 20 == 0) ioDrive(0.05);
    }
    // Wait until every client is connected or gave up (at most 60 s).
    auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until &&
           run.stats.connected + run.stats.refused + run.stats.failed < static_cast<long>(run.clients.size()))
      ioDrive(0.1);
    ioDrive(o.settle);

    // Two windows: the clients only watch (CPU, memory, bytes), then the probes drag their
    // knobs as well (input to diff, and the CPU that input costs).
    Window watch = measure(run, pid, o.seconds, false, ioDrive);
    Window input = measure(run, pid, o.seconds, true, ioDrive);
    long open = 0, gone = 0;
    for (auto& c : run.clients) {
      if (c->open) ++open;
      if (c->closed) ++gone;
    }
    long watchers = std::max<long>(1, open - std::min<long>(open, o.probes));
    std::printf("%8d %9ld %9ld %9.2f %9.4f %9.2f %8.1f %8.0f %8.2f %8zu %8.2f %8.2f %8ld\n", step, open,
                run.stats.refused + run.stats.failed + gone, watch.cpu, watch.cpu / static_cast<double>(std::max<long>(1, open)),
                input.cpu, pid ? static_cast<double>(rssBytes(pid)) / (1024.0 * 1024.0) : 0.0,
                static_cast<double>(watch.watcherBytes) / watch.elapsed / static_cast<double>(watchers),
                static_cast<double>(watch.watcherMessages) / watch.elapsed / static_cast<double>(watchers),
                input.latencies.size(), percentile(input.latencies, 50), percentile(input.latencies, 99),
                std::max(watch.maxStalled, input.maxStalled));
    if (input.lostInputs) std::printf("         (%ld inputs had no diff within a second)\n", input.lostInputs);
    std::fflush(stdout);
  }
  // Every coroutine ends once its socket is closed; only then may the loop go.
  run.quit = true;
  for (auto& c : run.clients)
    if (c->socket) beast::get_lowest_layer(*c->socket).close();
  io.restart();
  io.run_for(std::chrono::seconds(5));
  run.clients.clear();
  host.stop();
  return 0;
}
