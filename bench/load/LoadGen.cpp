// tavrel-load: many browsers on one host, over the real protocol, measured as an operator
// sees it. Starts tavrel-host over a private copy of the installation tree with machine EX1
// on a Modbus TCP device served here (every zone's actual value changes every 500 ms, at
// instants this program knows), then opens clients the way the browser client does (POST
// /api/session for a cookie, a WebSocket on /ws with that cookie and the page's Origin), in
// steps of 10, 100, 1,000 ... clients. One logged-in writer accepts a new set-point every
// --write-every seconds; every other client watches. Each step reports the host's CPU while
// the clients only watch and while the writer writes, its resident memory, what a watcher
// receives, the time from the writer's accept until another station shows the value, the age
// of the actual value a station shows when it arrives, and the time to the first full screen.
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
#include <map>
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
  HostFiles files{TAVREL_HOST_EXE, TAVREL_MODULE, TAVREL_INSTALL_TREE, TAVREL_WEB_ROOT};
  std::vector<int> steps = {10, 100, 1000};
  double writeEvery = 0.85;  // seconds between the writer's accepts
  int observers = 8;       // watchers that time the accept (the first ones after the writer)
  double seconds = 10;     // measuring window per step
  double settle = 3;       // after the step's clients are connected, before measuring
  bool simulated = false;  // the host's own simulated machine instead of the Modbus device
  std::string attach;      // "host:port" of a running host instead of starting one
  std::string password;    // with --attach: the service user's password
  bool types = false;      // also print what the watchers' messages were, by type
};

// --- clients ------------------------------------------------------------------------------------

struct Stats {
  long connected = 0;
  long refused = 0;     // the host said no (an HTTP error or a closed socket)
  long failed = 0;      // no answer in time
};

// --- the device ---------------------------------------------------------------------------------

// A Modbus TCP server (function codes 3, 4, 6, 16) with the host's default register map for
// 24 zones: holding registers 6 per zone (set-points), input registers 4 per zone (status,
// fault, actual value in tenths, output). Every zone's actual value changes every 500 ms; the
// instant each value of zone 1 was set is kept, so that a station's shown value has an age.
struct Device {
  static constexpr int Zones = 24;
  std::vector<uint16_t> holding = std::vector<uint16_t>(1001);
  std::vector<uint16_t> input = std::vector<uint16_t>(Zones * 4);
  int port = 0;
  int tick = 0;
  std::vector<std::pair<int, Clock::time_point>> zone1;  // tenths, when set (newest last)

  Device() {
    for (int z = 0; z < Zones; ++z) {
      uint16_t sp[] = {1800, 100, 100, 80, 60, 0};
      std::copy(std::begin(sp), std::end(sp), holding.begin() + z * 6);
      uint16_t in[] = {0, 1, static_cast<uint16_t>(1750 + z), 30};
      std::copy(std::begin(in), std::end(in), input.begin() + z * 4);
    }
  }
  void step() {
    ++tick;
    for (int z = 0; z < Zones; ++z) input[static_cast<size_t>(z * 4 + 2)] = static_cast<uint16_t>(1750 + (z + tick) % 200);
    zone1.emplace_back(input[2], Clock::now());
    if (zone1.size() > 64) zone1.erase(zone1.begin());
  }
  // When zone 1 last took this value (tenths); nothing for a value it never had.
  std::optional<Clock::time_point> setAt(int tenths) const {
    for (auto it = zone1.rbegin(); it != zone1.rend(); ++it)
      if (it->first == tenths) return it->second;
    return std::nullopt;
  }
};

asio::awaitable<void> deviceConnection(Device& d, tcp::socket sock) {
  try {
    sock.set_option(tcp::no_delay(true));
    for (;;) {
      uint8_t head[7];
      co_await asio::async_read(sock, asio::buffer(head), asio::use_awaitable);
      size_t len = static_cast<size_t>(head[4] << 8 | head[5]);
      if (len < 2 || len > 260) co_return;
      std::vector<uint8_t> pdu(len - 1);
      co_await asio::async_read(sock, asio::buffer(pdu), asio::use_awaitable);
      auto word = [&](size_t i) { return static_cast<uint16_t>(pdu[i] << 8 | pdu[i + 1]); };
      uint8_t fc = pdu[0];
      std::vector<uint8_t> answer;
      if ((fc == 3 || fc == 4) && pdu.size() >= 5) {
        auto& table = fc == 3 ? d.holding : d.input;
        size_t addr = word(1), n = word(3);
        if (addr + n > table.size() || n > 125) answer = {static_cast<uint8_t>(fc | 0x80), 2};
        else {
          answer = {fc, static_cast<uint8_t>(2 * n)};
          for (size_t i = 0; i < n; ++i) {
            answer.push_back(static_cast<uint8_t>(table[addr + i] >> 8));
            answer.push_back(static_cast<uint8_t>(table[addr + i]));
          }
        }
      } else if (fc == 6 && pdu.size() >= 5 && word(1) < d.holding.size()) {
        d.holding[word(1)] = word(3);
        answer.assign(pdu.begin(), pdu.begin() + 5);
      } else if (fc == 16 && pdu.size() >= 6) {
        size_t addr = word(1), n = word(3);
        if (addr + n > d.holding.size() || pdu.size() < 6 + 2 * n) answer = {static_cast<uint8_t>(fc | 0x80), 2};
        else {
          for (size_t i = 0; i < n; ++i) d.holding[addr + i] = word(6 + 2 * i);
          answer.assign(pdu.begin(), pdu.begin() + 5);
        }
      } else {
        answer = {static_cast<uint8_t>(fc | 0x80), 1};
      }
      std::vector<uint8_t> frame(7 + answer.size());
      frame[0] = head[0], frame[1] = head[1], frame[6] = head[6];
      frame[4] = static_cast<uint8_t>((answer.size() + 1) >> 8), frame[5] = static_cast<uint8_t>(answer.size() + 1);
      std::copy(answer.begin(), answer.end(), frame.begin() + 7);
      co_await asio::async_write(sock, asio::buffer(frame), asio::use_awaitable);
    }
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> deviceServer(Device& d, tcp::acceptor& acceptor) {
  for (;;) {
    tcp::socket sock = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), deviceConnection(d, std::move(sock)), asio::detached);
  }
}

asio::awaitable<void> deviceClock(Device& d, bool& quit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = Clock::now();
  while (!quit) {
    next += std::chrono::milliseconds(500);
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    d.step();
  }
}

// --- clients ------------------------------------------------------------------------------------

enum class Role { writer, observer, watcher };

struct Client {
  int number = 0;
  Role role = Role::watcher;
  bool open = false;
  bool closed = false;
  std::string cookie;
  std::unique_ptr<ws::stream<beast::tcp_stream>> socket;
  Clock::time_point lastMessage{};
  Clock::time_point started{};
  std::optional<double> firstScreen;  // ms from the session call to the snapshot
  // The writer: the value its own panel showed after the knob move.
  std::optional<json> moved;
};

// What one measuring window saw.
struct Window {
  double elapsed = 0;
  double cpu = 0;          // the host's CPU time over the window, % of one core
  long watcherBytes = 0;   // WebSocket payload received by the clients that only watch
  long watcherMessages = 0;  // and the messages it came in
  std::map<std::string, long> watcherTypes;  // those messages by their "t"
  std::vector<double> accepts;  // ms, the writer's accept until an observer shows the value
  std::vector<double> ages;     // ms, how old a shown actual value of zone 1 is on arrival
  long lostAccepts = 0;    // accepts that an observer did not show within 2 s
  long maxStalled = 0;     // most open clients at once without a message for 1.5 s
};

// The accept in flight: the value, when it was sent, and the observers that showed it.
struct Accept {
  json value;
  Clock::time_point at;
  std::vector<int> seen;
  const Window* window = nullptr;  // the window it was made in: only there can it count as lost
};

struct Run {
  Endpoint ep;
  Options options;
  std::string password;
  Stats stats;
  Device* device = nullptr;
  Window* window = nullptr;  // while measuring
  bool writing = false;      // the writer accepts
  bool quit = false;
  std::optional<Accept> accept;
  std::vector<std::shared_ptr<Client>> clients;
};

// The new value a delta carries for the control of that key, if any.
const json* valueIn(const json& msg, const std::string& key, const char* prop) {
  auto changes = msg.find("changes");
  if (changes == msg.end() || !changes->is_object()) return nullptr;
  auto it = changes->find(key);
  if (it == changes->end() || !it->is_object()) return nullptr;
  auto v = it->find(prop);
  return v == it->end() ? nullptr : &*v;
}

void seen(Run& run, Client& c, const json& msg, Clock::time_point now) {
  if (!run.window) return;
  if (c.role == Role::observer && run.accept) {
    const json* v = valueIn(msg, "SollWert(1)", "value");
    Accept& a = *run.accept;
    if (v && *v == a.value && std::find(a.seen.begin(), a.seen.end(), c.number) == a.seen.end()) {
      a.seen.push_back(c.number);
      run.window->accepts.push_back(std::chrono::duration<double, std::milli>(now - a.at).count());
    }
  }
  if (run.device && c.number % 10 == 0) {  // a tenth of the stations time what they show
    const json* caption = valueIn(msg, "IstWert(1)", "caption");
    if (caption && caption->is_string()) {
      double shown = std::strtod(caption->get<std::string>().c_str(), nullptr);
      if (auto at = run.device->setAt(static_cast<int>(std::lround(shown * 10))))
        run.window->ages.push_back(std::chrono::duration<double, std::milli>(now - *at).count());
    }
  }
}

asio::awaitable<void> readLoop(Run& run, std::shared_ptr<Client> c) {
  beast::flat_buffer buffer;
  try {
    for (;;) {
      buffer.clear();
      co_await c->socket->async_read(buffer, asio::use_awaitable);
      auto now = Clock::now();
      c->lastMessage = now;
      if (run.window && c->role != Role::writer) {
        run.window->watcherBytes += static_cast<long>(buffer.size());
        ++run.window->watcherMessages;
      }
      // Every message is read as the browser reads it.
      auto msg = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      if (msg.is_discarded()) continue;
      if (run.window && c->role != Role::writer && msg.is_object())
        ++run.window->watcherTypes[msg.value("t", std::string("?"))];
      if (c->role == Role::writer) {
        if (const json* v = valueIn(msg, "SollWert(1)", "value")) c->moved = *v;
      } else {
        seen(run, *c, msg, now);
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
std::string knobMessage(const char* event, int x) { return json{{"t", "knob"}, {"e", event}, {"i", 1}, {"x", x}}.dump(); }
std::string acceptMessage() { return json{{"t", "footer"}, {"k", 10}}.dump(); }

// A refusal after failed logins names its wait; one of a full checker queue does not.
bool retryAfter(const http::response<http::string_body>& r) {
  auto j = json::parse(r.body(), nullptr, false);
  return j.is_object() && j.contains("retryAfter");
}

std::string loginBody(const std::string& password) {
  return json{{"name", "service"}, {"password", password}}.dump();
}

// The writer, as an operator: drags zone 1's knob to the other side, lets go, and accepts;
// once every --write-every seconds. The accept is timed until the observers show its value.
asio::awaitable<void> writerLoop(Run& run, std::shared_ptr<Client> c) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  const int start = 1000;
  bool right = true;
  auto period = std::chrono::microseconds(static_cast<long>(run.options.writeEvery * 1e6));
  auto next = Clock::now();
  while (c->open && !run.quit) {
    next += period;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    if (!run.writing) continue;
    // An accept made before the window opened had its sightings before anyone counted them.
    if (run.accept && run.window && run.accept->window == run.window &&
        run.accept->seen.size() < static_cast<size_t>(run.options.observers))
      ++run.window->lostAccepts;
    run.accept.reset();
    c->moved.reset();
    int x = right ? start + 240 : start - 240;
    right = !right;
    co_await sendText(c, knobMessage("down", start));
    co_await sendText(c, knobMessage("move", x));
    co_await sendText(c, knobMessage("up", x));
    // Its own panel shows the dragged value first: that is what the accept writes.
    asio::steady_timer wait(ex);
    for (int i = 0; i < 200 && !c->moved && c->open; ++i) {
      wait.expires_after(std::chrono::milliseconds(2));
      co_await wait.async_wait(asio::use_awaitable);
    }
    if (!c->moved) continue;
    run.accept = Accept{*c->moved, Clock::now(), {}, run.window};
    co_await sendText(c, acceptMessage());
  }
}

// Session, optional login, WebSocket; then reads until the socket closes.
asio::awaitable<void> connectClient(Run& run, std::shared_ptr<Client> c) {
  auto ex = co_await asio::this_coro::executor;
  c->started = Clock::now();
  try {
    auto r = co_await request(run.ep, "/api/session", "", "");
    if (r.result() != http::status::ok) {
      ++run.stats.refused;
      co_return;
    }
    c->cookie = cookieOf(r);
    if (c->role == Role::writer) {
      std::string body = loginBody(run.password);
      auto l = co_await request(run.ep, "/api/login", c->cookie, body);
      asio::steady_timer retry(ex);
      for (int tries = 0; l.result() == http::status::too_many_requests && !retryAfter(l) && tries < 40; ++tries) {
        retry.expires_after(std::chrono::milliseconds(250));
        co_await retry.async_wait(asio::use_awaitable);
        l = co_await request(run.ep, "/api/login", c->cookie, body);
      }
      if (l.result() != http::status::ok) {
        std::fprintf(stderr, "tavrel-load: the writer's login was refused (%d)\n", l.result_int());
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
    // The first message is the snapshot, the full screen: only then is the client connected.
    beast::flat_buffer first;
    co_await s.async_read(first, asio::use_awaitable);
    // Read as the browser reads it: the screen is there once it is parsed.
    if (json::parse(beast::buffers_to_string(first.data()), nullptr, false).is_discarded()) throw std::runtime_error("snapshot");
    c->open = true;
    c->lastMessage = Clock::now();
    c->firstScreen = std::chrono::duration<double, std::milli>(c->lastMessage - c->started).count();
    ++run.stats.connected;
  } catch (const beast::system_error& e) {
    if (e.code() == beast::error::timeout) ++run.stats.failed;
    else ++run.stats.refused;
    co_return;
  } catch (const std::exception&) {
    ++run.stats.refused;
    co_return;
  }
  if (c->role == Role::writer) asio::co_spawn(ex, writerLoop(run, c), asio::detached);
  co_await readLoop(run, c);
}


// One window of `seconds`: the host's CPU over it, and the clients' messages while it lasts.
// Stalled: an open client that went more than 1.5 s without any message (the browser client
// gives up then).
template <class Drive>
Window measure(Run& run, pid_t pid, double seconds, bool writing, Drive& drive) {
  Window w;
  run.writing = writing;
  if (writing) drive(1.0);  // the first accepts are not yet part of it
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
  run.writing = false;
  return w;
}

void usage() {
  std::fprintf(stderr,
               "usage: tavrel-load [--steps 10,100,1000] [--seconds S] [--write-every S] [--observers N]\n"
               "                   [--simulated] [--types]\n"
               "                   [--host FILE] [--module FILE] [--tree DIR] [--web DIR]\n"
               "                   [--attach HOST:PORT --password PW]\n");
}

bool parse(int argc, char** argv, Options& o) {
  bool go = readOptions(argc, argv, o.files, [&](const std::string& a, auto& value) {
    if (a == "--steps") {
      o.steps.clear();
      for (auto& part : commaList(value())) o.steps.push_back(std::stoi(part));
    } else if (a == "--seconds") o.seconds = std::stod(value());
    else if (a == "--settle") o.settle = std::stod(value());
    else if (a == "--write-every") o.writeEvery = std::max(0.05, std::stod(value()));
    else if (a == "--observers") o.observers = std::max(1, std::stoi(value()));
    else if (a == "--simulated") o.simulated = true;
    else if (a == "--attach") o.attach = value();
    else if (a == "--password") o.password = value();
    else if (a == "--types") o.types = true;
    else return false;
    return true;
  });
  std::sort(o.steps.begin(), o.steps.end());
  return go && !o.steps.empty();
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

  asio::io_context io;  // outlives the clients, their sockets and the device
  HostProcess host;
  Run run;
  run.options = o;
  Device device;
  tcp::acceptor acceptor(io);
  if (!o.simulated && o.attach.empty()) {
    acceptor = tcp::acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    device.port = acceptor.local_endpoint().port();
    run.device = &device;
    asio::co_spawn(io, deviceServer(device, acceptor), asio::detached);
    asio::co_spawn(io, deviceClock(device, run.quit), asio::detached);
  }
  if (o.attach.empty()) {
    // every client comes from 127.0.0.1: no caps per client address; machine EX1 is the device
    auto deviceTree = [&](const fs::path& tree) {
      if (device.port <= 0) return true;
      std::ofstream c(tree / "Tavrel" / "connections.json");
      c << json{{"machines", {{"EX1", {{"kind", "modbus-tcp"}, {"port", device.port}, {"pollMs", 250}}}}}}.dump(2);
      return static_cast<bool>(c);
    };
    if (!startHost(o.files, host, {"--per-address", "0"}, deviceTree)) return 1;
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

  std::printf("%s, a write every %.2f s\n", run.device ? "EX1 on a Modbus TCP device, every zone moving every 500 ms"
                                                       : "the host's simulated machine",
              o.writeEvery);
  std::printf("%7s %9s %7s %7s %7s %7s %8s %8s %7s %7s %7s %7s %7s %7s %7s %7s\n", "clients", "connected", "refused",
              "CPU%", "CPU%wr", "RSS MB", "B/cl/s", "msg/cl/s", "acc p50", "acc p99", "age p50", "age p99", "scr p50",
              "scr p99", "lost", "stalled");
  std::fflush(stdout);
  int made = 0;
  for (int step : o.steps) {
    // The writer and the observers are the first clients of the first step.
    size_t from = run.clients.size();
    while (made < step) {
      auto c = std::make_shared<Client>();
      c->number = ++made;
      c->role = made == 1 ? Role::writer : made <= 1 + o.observers ? Role::observer : Role::watcher;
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
    std::vector<double> screens;
    for (size_t i = from; i < run.clients.size(); ++i)
      if (run.clients[i]->firstScreen) screens.push_back(*run.clients[i]->firstScreen);

    // Two windows: the clients only watch (CPU, memory, bytes, value age), then the writer
    // writes as well (accept to another station, and the CPU the writes cost).
    Window watch = measure(run, pid, o.seconds, false, ioDrive);
    Window write = measure(run, pid, o.seconds, true, ioDrive);
    long open = 0, gone = 0;
    for (auto& c : run.clients) {
      if (c->open) ++open;
      if (c->closed) ++gone;
    }
    long watchers = std::max<long>(1, open - 1);
    std::vector<double> ages = watch.ages;
    ages.insert(ages.end(), write.ages.begin(), write.ages.end());
    std::printf("%7d %9ld %7ld %7.2f %7.2f %7.1f %8.0f %8.2f %7.2f %7.2f %7.0f %7.0f %7.0f %7.0f %7ld %7ld\n", step, open,
                run.stats.refused + run.stats.failed + gone, watch.cpu, write.cpu,
                pid ? static_cast<double>(rssBytes(pid)) / (1024.0 * 1024.0) : 0.0,
                static_cast<double>(watch.watcherBytes) / watch.elapsed / static_cast<double>(watchers),
                static_cast<double>(watch.watcherMessages) / watch.elapsed / static_cast<double>(watchers),
                percentile(write.accepts, 50), percentile(write.accepts, 99), percentile(ages, 50), percentile(ages, 99),
                percentile(screens, 50), percentile(screens, 99), write.lostAccepts,
                std::max(watch.maxStalled, write.maxStalled));
    if (o.types)
      for (const Window* w : {&watch, &write}) {
        std::printf("        %s, messages per watcher and second:", w == &watch ? "watching" : "with writes");
        for (const auto& [t, n] : w->watcherTypes)
          std::printf(" %s %.2f", t.c_str(), static_cast<double>(n) / w->elapsed / static_cast<double>(watchers));
        std::printf("\n");
      }
    std::fflush(stdout);
  }
  // Every coroutine ends once its socket is closed; only then may the loop go.
  run.quit = true;
  for (auto& c : run.clients)
    if (c->socket) beast::get_lowest_layer(*c->socket).close();
  beast::error_code ec;
  acceptor.close(ec);
  io.restart();
  io.run_for(std::chrono::seconds(5));
  run.clients.clear();
  host.stop();
  return 0;
}
