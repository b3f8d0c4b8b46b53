// What the load programs share: a tavrel-host started over a private copy of the installation
// tree, its CPU and memory, and HTTP requests as a browser makes them (from a chosen loopback
// address, so that one program can be many clients).
#pragma once

#include <utility>  // before Asio: Boost 1.74 with g++ 12

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

extern char** environ;

namespace tavrel::load {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct HostFiles {
  std::string host, module, tree, web;
};

struct HostProcess {
  pid_t pid = 0;
  int port = 0;
  std::string password;
  fs::path root;

  ~HostProcess() { stop(); }
  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
      pid = 0;
    }
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
    root.clear();
  }
};

// Reads "--name value" options: the host's files here, a program's own through `own`, which
// returns false for a name it does not know. Returns false for --help.
template <class Own>
bool readOptions(int argc, char** argv, HostFiles& files, Own own) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
      return argv[++i];
    };
    if (a == "--help" || a == "-h") return false;
    if (a == "--host") files.host = value();
    else if (a == "--module") files.module = value();
    else if (a == "--tree") files.tree = value();
    else if (a == "--web") files.web = value();
    else if (!own(a, value)) throw std::runtime_error("unknown option " + a);
  }
  return true;
}

inline std::vector<std::string> commaList(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream ss(text);
  std::string part;
  while (std::getline(ss, part, ',')) parts.push_back(part);
  return parts;
}

inline int freePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Copies the tree without the host's own folder (a first start: a new service password),
// lets `prepare` add to the copy, and starts the host on it with `extra` arguments.
inline bool startHost(const HostFiles& o, HostProcess& h, const std::vector<std::string>& extra,
                      const std::function<bool(const fs::path& tree)>& prepare = {}) {
  char tmpl[] = "/tmp/tavrel-load-XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  h.root = tmpl;
  fs::path tree = h.root / "tree";
  std::error_code ec;
  fs::create_directories(tree, ec);
  for (const auto& e : fs::directory_iterator(o.tree)) {
    if (e.path().filename() == "Host") continue;
    fs::copy(e.path(), tree / e.path().filename(), fs::copy_options::recursive, ec);
    if (ec) {
      std::fprintf(stderr, "tavrel-load: cannot copy %s: %s\n", e.path().c_str(), ec.message().c_str());
      return false;
    }
  }
  if (prepare && !prepare(tree)) return false;
  h.port = freePort();
  std::string out = (h.root / "host.out").string(), err = (h.root / "host.err").string();
  std::vector<std::string> args = {o.host, "--install", tree.string(), "--web", o.web, "--module", o.module,
                                   "--bind", "127.0.0.1", "--port", std::to_string(h.port)};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int rc = posix_spawn(&h.pid, o.host.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    h.pid = 0;
    std::fprintf(stderr, "tavrel-load: cannot start %s\n", o.host.c_str());
    return false;
  }
  auto until = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < until) {
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    if (text.find("serving the panel at") != std::string::npos) {
      auto at = text.find("password");
      if (at != std::string::npos) {
        std::istringstream rest(text.substr(at + 8));
        rest >> h.password;
      }
      return true;
    }
    int status = 0;
    if (waitpid(h.pid, &status, WNOHANG) == h.pid) {
      h.pid = 0;
      std::fprintf(stderr, "tavrel-load: the host ended at start; see %s\n", err.c_str());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "tavrel-load: the host did not start in 20 s\n");
  return false;
}

// CPU time (user + system) of a process in seconds, and its resident memory in bytes.
inline double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline long rssBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  return 0;
}

// The host, and the loopback address a client speaks from (empty: the system's choice).
struct Endpoint {
  std::string address = "127.0.0.1";
  int port = 0;
  std::string origin() const { return "http://" + address + ":" + std::to_string(port); }
};

// Connects a socket to the host from `from` (a 127.0.0.x address, or empty).
template <class Socket>
asio::awaitable<void> connectFrom(Socket& socket, const Endpoint& ep, const std::string& from) {
  tcp::endpoint to(asio::ip::make_address(ep.address), static_cast<unsigned short>(ep.port));
  if (!from.empty()) {
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address(from), 0));
  }
  co_await socket.async_connect(to, asio::use_awaitable);
}

inline std::string cookieOf(const http::response<http::string_body>& r) {
  for (const auto& f : r.base()) {
    if (f.name() != http::field::set_cookie) continue;
    std::string v(f.value());
    auto semi = v.find(';');
    return v.substr(0, semi);
  }
  return {};
}

// One HTTP request on a connection of its own; throws on any failure.
inline asio::awaitable<http::response<http::string_body>> request(const Endpoint& ep, const std::string& target,
                                                                  const std::string& cookie, const std::string& body,
                                                                  const std::string& from = {}) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  stream.expires_after(std::chrono::seconds(10));
  co_await connectFrom(stream.socket(), ep, from);
  http::request<http::string_body> req{http::verb::post, target, 11};
  req.set(http::field::host, ep.address + ":" + std::to_string(ep.port));
  req.set(http::field::origin, ep.origin());
  req.set(http::field::content_type, "application/json");
  if (!cookie.empty()) req.set(http::field::cookie, cookie);
  req.body() = body;
  req.prepare_payload();
  co_await http::async_write(stream, req, asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  co_await http::async_read(stream, buffer, res, asio::use_awaitable);
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  co_return res;
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace tavrel::load
