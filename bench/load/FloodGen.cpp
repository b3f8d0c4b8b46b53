// tavrel-flood: what a flood of costly or cheap messages costs the honest operator. Starts
// tavrel-host over a private copy of the installation tree with a month of history, logs in
// one operator who drags a knob (a click every 100 ms, timed from the input to the diff that
// shows it), then floods the host from other loopback addresses, one kind of message at a
// time: trends of every zone over the month, set-point sheets, machine switches, password
// changes with wrong guesses. For each flood it reports the click's times during the flood
// and in the seconds after it.
#include "LoadSupport.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "host/history/HistoryStore.h"

namespace {

using namespace tavrel::load;
namespace ws = beast::websocket;
using json = nlohmann::json;

struct Options {
  HostFiles files{TAVREL_HOST_EXE, TAVREL_MODULE, TAVREL_INSTALL_TREE, TAVREL_WEB_ROOT};
  double seconds = 10;  // each flood
  double after = 5;     // measured after each flood
  int historyDays = 30;
  int clicksPerSecond = 10;
  // Run in this order. The names must be keys of kFloods, which main looks up with at().
  std::vector<std::string> floods = {"trend", "sheet", "machine", "password"};
};

// One kind of flood: `addresses` clients of `sockets` tabs each, every tab sending `rate`
// messages a second.
struct Flood {
  std::string name;
  int addresses, sockets;
  double rate;
  bool login;  // logged in (the password flood), or anonymous
};

// The load aimed at is addresses times sockets times rate: trend 4 x 4 x 2 = 32 messages a second,
// sheet 10 x 1 x 20 = 200, machine 1 x 4 x 25 = 100, password 1 x 30 x 1 = 30.
const std::map<std::string, Flood> kFloods = {
    {"trend", {"trend", 4, 4, 2, false}},      // 16 tabs, each a month of 24 zones twice a second
    {"sheet", {"sheet", 10, 1, 20, false}},    // 10 addresses
    {"machine", {"machine", 1, 4, 25, false}}, // one address switching machines
    {"password", {"password", 1, 30, 1, true}},  // 30 tabs of a logged-in user guessing
};

// Shared by run.tabs and the tab's two coroutines, so the socket lives until the last of them lets
// go. The reading coroutine clears `open`, which stops the sending one.
struct Tab {
  std::unique_ptr<ws::stream<beast::tcp_stream>> socket;
  bool open = false;
};

struct Honest {
  std::unique_ptr<ws::stream<beast::tcp_stream>> socket;
  bool open = false;
  // Set while a click waits for its diff, empty otherwise; at most one click is under way at a
  // time.
  std::optional<Clock::time_point> sentAt;
  // Null discards the times. main moves it from phase to phase while the clicks go on.
  std::vector<double>* sink = nullptr;  // where the click times go now
  long lost = 0;                        // clicks without a diff within two seconds
};

// The state main shares with the coroutines. They run only while main drives the io_context on its
// own thread, so no locks are needed. Clearing `flooding` ends the tabs' sending, setting `quit`
// ends the operator's clicks.
struct Run {
  Endpoint ep;
  Options options;
  std::string password;
  Honest honest;
  bool flooding = false;
  bool quit = false;
  long sent = 0;
  std::vector<std::shared_ptr<Tab>> tabs;
};

// True if the message's "changes" has an object under `key` that carries a "value". An entry for
// the same control with other properties only does not count as the answer to a click.
bool answers(const json& msg, const std::string& key) {
  auto changes = msg.find("changes");
  if (changes == msg.end() || !changes->is_object()) return false;
  auto it = changes->find(key);
  return it != changes->end() && it->is_object() && it->contains("value");
}

// Built outside the coroutines: g++ 12 miscompiles initializer lists inside them.
std::string knobMessage(const char* event, int x) { return json{{"t", "knob"}, {"e", event}, {"i", 1}, {"x", x}}.dump(); }
std::string loginBody(const std::string& password) { return json{{"name", "service"}, {"password", password}}.dump(); }

// The counter n keeps successive messages of a tab different where the kind uses it: machine n = 1
// asks for 2 and n = 2 for 1, so every message is a switch, and the password guesses run guess1,
// guess2 and so on. The trend reaches back 31 days, one more than the default history, so that all
// of it lies in the range.
std::string floodMessage(const std::string& kind, long n) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (kind == "trend") {
    json zones = json::array();
    for (int z = 1; z <= 24; ++z) zones.push_back(z);
    return json{{"t", "trend"}, {"req", n}, {"machine", "EX1"}, {"zones", zones}, {"from", now - 31LL * 86'400'000},
                {"to", now}, {"columns", 4000}}
        .dump();
  }
  if (kind == "sheet") return json{{"t", "sheet"}}.dump();
  if (kind == "machine") return json{{"t", "machine"}, {"n", n % 2 + 1}}.dump();
  return json{{"t", "password"}, {"old", "guess" + std::to_string(n)}, {"new", "another-password"}}.dump();
}

// Returns a tab that is ready for use: connected from the address `from`, upgraded with the
// session's cookie and origin, and with the first message already read, so the caller's reads
// begin with what follows it. Failures come out as exceptions.
asio::awaitable<std::unique_ptr<ws::stream<beast::tcp_stream>>> openTab(const Endpoint& ep, std::string cookie,
                                                                        std::string from) {
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_unique<ws::stream<beast::tcp_stream>>(ex);
  beast::get_lowest_layer(*s).expires_after(std::chrono::seconds(10));
  co_await connectFrom(beast::get_lowest_layer(*s).socket(), ep, from);
  std::string origin = ep.origin();
  s->set_option(ws::stream_base::decorator([cookie, origin](ws::request_type& req) {
    req.set(http::field::cookie, cookie);
    req.set(http::field::origin, origin);
  }));
  co_await s->async_handshake(ep.address + ":" + std::to_string(ep.port), "/ws", asio::use_awaitable);
  // A tab may hear nothing for longer than ten seconds. If the deadline stayed, it would end a
  // later read with a timeout.
  beast::get_lowest_layer(*s).expires_never();
  beast::flat_buffer first;
  co_await s->async_read(first, asio::use_awaitable);  // the snapshot
  co_return s;
}

// Logs in as the service user from `from`; the cookie of the login, or empty.
asio::awaitable<std::string> loginFrom(const Endpoint& ep, std::string password, std::string from) {
  auto ex = co_await asio::this_coro::executor;
  auto r = co_await request(ep, "/api/session", "", "", from);
  std::string cookie = cookieOf(r);
  asio::steady_timer retry(ex);
  // Any answer but ok is tried again, 40 times with 250 ms between, so the pauses alone add up to
  // ten seconds before the empty result.
  for (int tries = 0; tries < 40; ++tries) {
    auto l = co_await request(ep, "/api/login", cookie, loginBody(password), from);
    // A login answer that sets no cookie leaves the session's earlier one in use.
    if (l.result() == http::status::ok) co_return cookieOf(l).empty() ? cookie : cookieOf(l);
    retry.expires_after(std::chrono::milliseconds(250));
    co_await retry.async_wait(asio::use_awaitable);
  }
  co_return std::string();
}

// Times the clicks: the first delta carrying a new value for SollWert(1) while a click is waiting
// is taken as its answer. Everything else is read and dropped, which keeps the connection drained.
// A read error ends the loop and, through `open`, the clicks as well.
asio::awaitable<void> honestReads(Run& run) {
  beast::flat_buffer buffer;
  Honest& h = run.honest;
  try {
    for (;;) {
      buffer.clear();
      co_await h.socket->async_read(buffer, asio::use_awaitable);
      if (!h.sentAt) continue;
      auto text = beast::buffers_to_string(buffer.data());
      // The plain text search spares parsing messages that cannot be the answer, so that this
      // program's own work adds little to the measured time.
      if (text.find("\"delta\"") == std::string::npos) continue;
      // Without exceptions, a malformed text gives a discarded value and is skipped; a throw would
      // end the reading.
      auto msg = json::parse(text, nullptr, false);
      if (msg.is_discarded() || !answers(msg, "SollWert(1)")) continue;
      if (h.sink) h.sink->push_back(std::chrono::duration<double, std::milli>(Clock::now() - *h.sentAt).count());
      h.sentAt.reset();
    }
  } catch (const std::exception&) {
  }
  h.open = false;
}

// The operator drags zone 1's knob back and forth, a move every period.
asio::awaitable<void> honestClicks(Run& run) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  Honest& h = run.honest;
  const int start = 1000;
  h.socket->text(true);
  co_await h.socket->async_write(asio::buffer(knobMessage("down", start)), asio::use_awaitable);
  bool right = true;
  // 10 clicks a second give 100,000 microseconds. The lower bound of 1 keeps a setting of 0 from
  // dividing by zero.
  auto period = std::chrono::microseconds(1'000'000 / std::max(1, run.options.clicksPerSecond));
  while (h.open && !run.quit) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    // No new click goes out while one is waiting, so slow answers also lower the number of clicks.
    // With a period of 100 ms and an answer after 350 ms, the ticks at 100, 200 and 300 are
    // skipped and the next click leaves at 400. A lost click adds to `lost` but puts no time in
    // the sink.
    if (h.sentAt) {
      if (Clock::now() - *h.sentAt < std::chrono::seconds(2)) continue;  // still waiting
      ++h.lost;
      h.sentAt.reset();
    }
    // Taken before the write, so time spent waiting to send counts as part of the click.
    h.sentAt = Clock::now();
    // The positions alternate between 1240 and 760, so no move repeats the one before it.
    std::string text = knobMessage("move", right ? start + 240 : start - 240);
    right = !right;
    try {
      co_await h.socket->async_write(asio::buffer(text), asio::use_awaitable);
    } catch (const std::exception&) {
      h.open = false;
    }
  }
}

// A flooding tab: sends at its rate while the flood lasts, reads (and forgets) what comes.
asio::awaitable<void> floodTab(Run& run, std::shared_ptr<Tab> tab, std::string kind, double rate) {
  auto ex = co_await asio::this_coro::executor;
  // Reading goes on beside the sending because unread replies would fill the socket's buffers and
  // hold up the host's writes to this tab.
  asio::co_spawn(ex, [tab]() -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    try {
      for (;;) {
        buffer.clear();
        co_await tab->socket->async_read(buffer, asio::use_awaitable);
      }
    } catch (const std::exception&) {
    }
    tab->open = false;
  }, asio::detached);
  asio::steady_timer timer(ex);
  // A rate of 2 gives 500,000 microseconds. The wait starts once the write is done, so the rate is
  // an upper limit that a slow connection does not reach.
  auto period = std::chrono::microseconds(static_cast<long>(1'000'000 / rate));
  long n = 0;
  tab->socket->text(true);
  while (tab->open && run.flooding) {
    std::string text = floodMessage(kind, ++n);
    try {
      co_await tab->socket->async_write(asio::buffer(text), asio::use_awaitable);
      ++run.sent;
    } catch (const std::exception&) {
      break;
    }
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
  }
  beast::error_code ec;
  // Closing makes the reader's pending read fail, which ends that coroutine too. main may have
  // closed the socket already; with the error code that does not throw.
  beast::get_lowest_layer(*tab->socket).socket().close(ec);
}

asio::awaitable<void> startFlood(Run& run, Flood f, int* ready) {
  for (int a = 0; a < f.addresses; ++a) {
    // The last number runs from 10 upwards, 10 to 19 for the sheet flood, and so stays apart from
    // the operator's address, which ends in 1.
    std::string from = "127.0.0." + std::to_string(10 + a);
    std::string cookie;
    try {
      if (f.login) {
        cookie = co_await loginFrom(run.ep, run.password, from);
      } else {
        auto r = co_await request(run.ep, "/api/session", "", "", from);
        cookie = cookieOf(r);
      }
      for (int s = 0; s < f.sockets; ++s) {
        auto tab = std::make_shared<Tab>();
        tab->socket = co_await openTab(run.ep, cookie, from);
        tab->open = true;
        // Added only once it is connected, so main can use the socket of every tab in the list. If
        // one fails, the rest of that address is given up and the next address is tried.
        run.tabs.push_back(tab);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tavrel-flood: %s: a client from %s could not connect: %s\n", f.name.c_str(), from.c_str(),
                   e.what());
    }
  }
  // Raised after failures too, so that main stops waiting and floods with the tabs that did
  // connect.
  ++*ready;
}

// A month of one sample a minute for every zone of EX1, as a steady machine leaves it.
bool fillHistory(const fs::path& tree, int days) {
  try {
    tavrel::history::HistoryStore store((tree / "Host" / "history.db").string());
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    int64_t from = now - static_cast<int64_t>(days) * 86'400'000;
    int64_t n = 0;
    for (int64_t t = from; t < now; t += 60'000, ++n) {
      for (int z = 1; z <= 24; ++z) {
        // A slow wave between 197 and 203, shifted from zone to zone.
        double actual = 200 + 3 * std::sin(static_cast<double>(n) / 30.0 + z);
        store.offer("EX1", z, t, {actual, 200, 190, 210, 40 + 5 * std::cos(static_cast<double>(n) / 20.0)});
      }
      // One commit per 1440 minutes keeps a transaction to about a day, 34,560 samples; the commit
      // after the loop takes the remainder.
      if (n % 1440 == 0) store.commit();
    }
    store.commit();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavrel-flood: cannot fill the history: %s\n", e.what());
    return false;
  }
  return true;
}

void usage() {
  std::fprintf(stderr,
               "usage: tavrel-flood [--floods trend,sheet,machine,password] [--seconds S] [--after S]\n"
               "                    [--history-days N] [--clicks N] [--host FILE] [--module FILE] [--tree DIR]\n"
               "                    [--web DIR]\n");
}

bool parse(int argc, char** argv, Options& o) {
  bool go = readOptions(argc, argv, o.files, [&](const std::string& a, auto& value) {
    if (a == "--floods") {
      // The given list replaces the default one, and a name given twice is run twice. An unknown
      // name throws here, before a host is started, and main answers with the usage and status 2.
      o.floods.clear();
      for (auto& part : commaList(value())) {
        if (!kFloods.count(part)) throw std::runtime_error("no flood named " + part);
        o.floods.push_back(part);
      }
    } else if (a == "--seconds") o.seconds = std::stod(value());
    else if (a == "--after") o.after = std::stod(value());
    else if (a == "--history-days") o.historyDays = std::stoi(value());
    else if (a == "--clicks") o.clicksPerSecond = std::stoi(value());
    else return false;
    return true;
  });
  return go && !o.floods.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  try {
    if (!parse(argc, argv, o)) return usage(), 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavrel-flood: %s\n", e.what());
    return usage(), 2;
  }
  // Writing to a connection the other side has closed then gives an error to handle instead of a
  // signal that ends the program.
  signal(SIGPIPE, SIG_IGN);
  HostProcess host;
  if (!startHost(o.files, host, {}, [&](const fs::path& tree) { return fillHistory(tree, o.historyDays); })) return 1;
  asio::io_context io;
  Run run;
  run.options = o;
  run.ep.port = host.port;
  run.password = host.password;
  // The coroutines advance only inside this call. restart() is needed because a context that has
  // stopped or run out of work would return from run_for at once.
  auto drive = [&](double seconds) {
    io.restart();
    io.run_for(std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
  };
  // Checks the condition between slices of 50 ms and gives up after `most` seconds, so callers
  // have to test the outcome themselves where it matters.
  auto driveUntil = [&](const std::function<bool()>& done, double most) {
    auto end = Clock::now() + std::chrono::milliseconds(static_cast<long>(most * 1000));
    while (!done() && Clock::now() < end) drive(0.05);
  };

  // The honest operator, logged in from 127.0.0.1.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::string cookie = co_await loginFrom(run.ep, run.password, "127.0.0.1");
    if (cookie.empty()) co_return;
    run.honest.socket = co_await openTab(run.ep, cookie, "127.0.0.1");
    // Set last, after openTab has read the first message, so the wait below ends only when the
    // connection is ready for clicks.
    run.honest.open = true;
  }, asio::detached);
  driveUntil([&] { return run.honest.open; }, 30);
  if (!run.honest.open) {
    std::fprintf(stderr, "tavrel-flood: the operator could not log in\n");
    return 1;
  }
  // From here one coroutine reads the stream and another writes it. Beast allows one read and one
  // write at a time, so nothing else may send on this socket.
  asio::co_spawn(io, honestReads(run), asio::detached);
  asio::co_spawn(io, honestClicks(run), asio::detached);
  std::vector<double> quiet;
  run.honest.sink = &quiet;
  // The baseline: two seconds without a flood, about 20 clicks at the default rate if the answers
  // are quick.
  drive(2);

  std::printf("%-9s %5s %8s %7s %8s %8s %8s %8s %9s %8s %6s %7s\n", "flood", "tabs", "sent", "clicks", "p50 ms",
              "p99 ms", "max ms", "after", "after p99", "after max", "lost", "RSS MB");
  std::printf("%-9s %5s %8s %7zu %8.1f %8.1f %8.1f\n", "none", "-", "-", quiet.size(), percentile(quiet, 50),
              percentile(quiet, 99), percentile(quiet, 100));
  std::fflush(stdout);
  for (const std::string& name : o.floods) {
    const Flood& f = kFloods.at(name);
    run.tabs.clear();
    run.sent = 0;
    int ready = 0;
    // Clicks answered while the flood's clients connect belong to no phase and are not recorded.
    run.honest.sink = nullptr;
    asio::co_spawn(io, startFlood(run, f, &ready), asio::detached);
    driveUntil([&] { return ready == 1; }, 60);
    std::vector<double> during, after;
    long lost0 = run.honest.lost;
    // Must be set before the next drive: a floodTab that finds it false closes its socket without
    // sending anything.
    run.flooding = true;
    for (auto& tab : run.tabs) asio::co_spawn(io, floodTab(run, tab, f.name, f.rate), asio::detached);
    // The sink is chosen when the answer arrives, so a click sent in one phase and answered in the
    // next counts in the next.
    run.honest.sink = &during;
    drive(o.seconds);
    run.flooding = false;
    // Closing from here ends pending reads and writes at once; otherwise a tab would notice the
    // end only after its current write or wait.
    for (auto& tab : run.tabs) {
      beast::error_code ec;
      beast::get_lowest_layer(*tab->socket).socket().close(ec);
    }
    run.honest.sink = &after;
    drive(o.after);
    run.honest.sink = nullptr;
    // `sent` counts finished writes, not answers from the host. The lost clicks cover the flood
    // and the time after it together, and the memory is read after both.
    std::printf("%-9s %5zu %8ld %7zu %8.1f %8.1f %8.1f %8zu %9.1f %8.1f %6ld %7.1f\n", f.name.c_str(), run.tabs.size(),
                run.sent, during.size(), percentile(during, 50), percentile(during, 99), percentile(during, 100),
                after.size(), percentile(after, 99), percentile(after, 100), run.honest.lost - lost0,
                static_cast<double>(rssBytes(host.pid)) / (1024.0 * 1024.0));
    std::fflush(stdout);
    // Gives the closed tabs' coroutines time to finish before the next round clears the list.
    drive(1);
  }
  // The flag ends the clicks and the close ends the reads. The last run lets both coroutines
  // return before the host is stopped, and comes back early once no work is left.
  run.quit = true;
  if (run.honest.socket) beast::get_lowest_layer(*run.honest.socket).close();
  io.restart();
  io.run_for(std::chrono::seconds(3));
  host.stop();
  return 0;
}
