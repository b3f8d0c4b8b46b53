// The network server against real sockets on loopback: what one client may cost it (queued
// bytes, input rate, connections per address, silence, descriptor exhaustion), TLS, files.
#include "host/server/NetServer.h"
#include "host/server/WebFiles.h"

#include <utility>  // before Asio: Boost 1.74's awaitable.hpp needs std::exchange

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace tavrel::host;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Records what the server hands over; answers HTTP requests through `answer`.
class Recorder : public NetHandler {
 public:
  std::function<HttpResponse(const HttpRequest&)> answer = [](const HttpRequest&) {
    HttpResponse r;
    r.body = "hello\n";
    return r;
  };

  void httpRequest(HttpRequest request, HttpReply reply) override { reply(answer(request)); }
  bool acceptWebSocket(const HttpRequest&) override { return true; }
  void wsOpen(uint64_t connection, const HttpRequest&) override {
    std::lock_guard lock(m);
    open.insert(connection);
    last = connection;
    cv.notify_all();
  }
  void wsMessage(uint64_t, std::string text) override {
    std::lock_guard lock(m);
    messages.push_back(std::move(text));
    cv.notify_all();
  }
  void wsClosed(uint64_t connection) override {
    std::lock_guard lock(m);
    open.erase(connection);
    closed.insert(connection);
    cv.notify_all();
  }

  template <class Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, timeout, pred);
  }
  std::size_t messageCount() {
    std::lock_guard lock(m);
    return messages.size();
  }

  std::mutex m;
  std::condition_variable cv;
  std::set<uint64_t> open, closed;
  std::vector<std::string> messages;
  uint64_t last = 0;
};

// `from`: the client's own loopback address (127.0.0.x), so that a test can be many clients.
int connectTo(int port, int rcvbuf = 0, const char* from = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (from) {
    sockaddr_in self{};
    self.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &self.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void writeAll(int fd, const std::string& data) {
  size_t at = 0;
  while (at < data.size()) {
    ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

// Reads until `until` is in what was read, the peer closes, or the time is up.
std::string readUntil(int fd, const std::string& until, std::chrono::milliseconds timeout = 3000ms) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (got.find(until) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// True when the peer closed (or reset) the connection within the time.
bool closedByPeer(int fd, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

const std::string kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

int openWebSocket(int port, int rcvbuf = 0) {
  int fd = connectTo(port, rcvbuf);
  writeAll(fd, kUpgrade);
  std::string head = readUntil(fd, "\r\n\r\n");
  EXPECT_NE(head.find("101"), std::string::npos) << head;
  return fd;
}

// A masked client text frame.
std::string frame(const std::string& text) {
  std::string f;
  f += static_cast<char>(0x81);
  if (text.size() < 126) {
    f += static_cast<char>(0x80 | text.size());
  } else {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(text.size() >> 8);
    f += static_cast<char>(text.size() & 0xFF);
  }
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(mask, 4);
  for (size_t i = 0; i < text.size(); ++i) f += static_cast<char>(text[i] ^ mask[i % 4]);
  return f;
}

// Server frames read from a byte stream: opcode and payload.
struct Frame {
  int opcode;
  std::string payload;
};
std::vector<Frame> frames(const std::string& data) {
  std::vector<Frame> out;
  size_t at = 0;
  while (at + 2 <= data.size()) {
    int opcode = data[at] & 0x0F;
    uint64_t len = static_cast<unsigned char>(data[at + 1]) & 0x7F;
    size_t head = 2;
    if (len == 126) {
      if (at + 4 > data.size()) break;
      len = (uint64_t(static_cast<unsigned char>(data[at + 2])) << 8) | static_cast<unsigned char>(data[at + 3]);
      head = 4;
    } else if (len == 127) {
      if (at + 10 > data.size()) break;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(data[at + 2 + i]);
      head = 10;
    }
    if (at + head + len > data.size()) break;
    out.push_back({opcode, data.substr(at + head, len)});
    at += head + len;
  }
  return out;
}

struct Server {
  explicit Server(NetLimits limits = {}) : net(handler, limits) {}
  bool start() {
    std::string error;
    bool ok = net.start("127.0.0.1", 0, error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }
  Recorder handler;
  NetServer net;
};

double processCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

// A client that stops reading is dropped once its queue passes the byte limit, instead of
// the host holding everything it was sent.
TEST(NetServer, SlowReaderIsDroppedAtTheByteLimit) {
  NetLimits limits;
  limits.maxQueuedBytes = 1 << 20;
  Server s(limits);
  ASSERT_TRUE(s.start());
  int fd = openWebSocket(s.net.port(), 4096);
  ASSERT_TRUE(s.handler.waitFor([&] { return !s.handler.open.empty(); }));
  uint64_t c = s.handler.last;
  std::string chunk(64 * 1024, 'x');
  for (int i = 0; i < 1024 && !s.handler.closed.count(c); ++i) s.net.send(c, chunk);  // 64 MiB
  EXPECT_TRUE(s.handler.waitFor([&] { return s.handler.closed.count(c) != 0; }));
  ::close(fd);
}

// Snapshots replace the snapshots and deltas still waiting behind a slow reader: it stays
// connected and, once it reads, gets the newest snapshot, every ordinary message, and only
// deltas that follow the snapshot they change. Deltas go as the host's flush sends them.
TEST(NetServer, SnapshotsCoalesceBehindASlowReader) {
  NetLimits limits;
  limits.maxQueuedBytes = 1 << 20;
  Server s(limits);
  ASSERT_TRUE(s.start());
  int fd = openWebSocket(s.net.port(), 4096);
  ASSERT_TRUE(s.handler.waitFor([&] { return !s.handler.open.empty(); }));
  uint64_t c = s.handler.last;
  std::string pad(200 * 1024, 's');
  for (int i = 0; i < 200; ++i) {
    s.net.send(c, "snapshot " + std::to_string(i) + " " + pad, NetServer::Kind::snapshot);
    s.net.sendAll({{c, "delta " + std::to_string(i)}}, NetServer::Kind::diff);
    if (i % 50 == 0) s.net.send(c, "box " + std::to_string(i));
  }
  s.net.send(c, "end");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(s.handler.closed.count(c), 0u);
  std::string data = readUntil(fd, "end");
  auto got = frames(data);
  ASSERT_FALSE(got.empty());
  std::vector<std::string> boxes;
  std::string lastSnapshot;  // its number: the state the reader has
  size_t snapshots = 0, deltas = 0;
  for (const auto& f : got) {
    if (f.payload.rfind("box ", 0) == 0) boxes.push_back(f.payload);
    if (f.payload.rfind("snapshot ", 0) == 0) {
      ++snapshots;
      lastSnapshot = f.payload.substr(9, f.payload.find(' ', 9) - 9);
    }
    if (f.payload.rfind("delta ", 0) == 0) {
      ++deltas;
      EXPECT_EQ(f.payload.substr(6), lastSnapshot) << "a delta arrived without the snapshot it changes";
    }
  }
  EXPECT_EQ(boxes, (std::vector<std::string>{"box 0", "box 50", "box 100", "box 150"}));
  EXPECT_EQ(lastSnapshot, "199");
  EXPECT_LT(snapshots, 100u);
  EXPECT_LT(deltas, 100u) << "deltas behind a newer snapshot were dropped";
  EXPECT_EQ(got[got.size() - 2].payload, "delta 199");
  EXPECT_EQ(got.back().payload, "end");
  ::close(fd);
}

// A masked client frame of any opcode, final or not.
std::string rawFrame(int opcode, bool fin, const std::string& payload) {
  std::string f = frame(payload);
  f[0] = static_cast<char>((fin ? 0x80 : 0) | opcode);
  return f;
}

// An idle connection waits for its next message with only a few bytes of room: every
// message still arrives whole, whatever its size up to the limit and however it is split
// into frames; one over the limit closes the connection.
TEST(NetServer, ClientMessagesArriveWholeAtEverySize) {
  Server s;
  ASSERT_TRUE(s.start());
  int fd = openWebSocket(s.net.port());
  ASSERT_TRUE(s.handler.waitFor([&] { return !s.handler.open.empty(); }));
  uint64_t c = s.handler.last;
  std::vector<std::string> sent;
  // Letters that start at another place for each message (text frames must be UTF-8).
  auto text = [](size_t n, char first) {
    std::string t(n, 'a');
    for (size_t i = 0; i < n; ++i) t[i] = static_cast<char>('a' + (first + i) % 26);
    return t;
  };
  size_t sizes[] = {0, 1, 63, 64, 65, 127, 1535, 1536, 1537, 5000, NetServer::kMaxMessage};
  char first = 'a';
  for (size_t n : sizes) {
    sent.push_back(text(n, first++));
    writeAll(fd, frame(sent.back()));
  }
  // In fragments: an empty first one, then the rest, and a control frame between them.
  std::string split = text(3000, 'x');
  writeAll(fd, rawFrame(0x1, false, "") + rawFrame(0x0, false, split.substr(0, 10)) + rawFrame(0x9, true, "p") +
                   rawFrame(0x0, true, split.substr(10)));
  sent.push_back(split);
  std::string parts = text(100, 'y');
  writeAll(fd, rawFrame(0x1, false, parts.substr(0, 1)) + rawFrame(0x0, true, parts.substr(1)));
  sent.push_back(parts);
  ASSERT_TRUE(s.handler.waitFor([&] { return s.handler.messages.size() == sent.size(); }))
      << s.handler.messageCount() << " of " << sent.size() << (s.handler.closed.count(c) ? ", closed" : "");
  {
    std::lock_guard lock(s.handler.m);
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(s.handler.messages[i], sent[i]) << "message " << i;
  }
  EXPECT_EQ(s.handler.closed.count(c), 0u);
  writeAll(fd, frame(std::string(NetServer::kMaxMessage + 1, 'x')));
  EXPECT_TRUE(s.handler.waitFor([&] { return s.handler.closed.count(c) != 0; }));
  ::close(fd);
}

// Messages queued while one is being written leave whole and in order, short ones too.
TEST(NetServer, MessagesQueuedBehindAWriteLeaveInOrder) {
  Server s;
  ASSERT_TRUE(s.start());
  int fd = openWebSocket(s.net.port(), 4096);
  ASSERT_TRUE(s.handler.waitFor([&] { return !s.handler.open.empty(); }));
  uint64_t c = s.handler.last;
  std::vector<std::string> expected;
  std::vector<std::pair<uint64_t, std::string>> batch;
  for (int i = 0; i < 300; ++i) {
    std::string m = i % 7 == 0 ? "long " + std::to_string(i) + std::string(3000, '.') : "m" + std::to_string(i);
    expected.push_back(m);
    if (i % 2) s.net.send(c, m);
    else batch.emplace_back(c, m);
    if (batch.size() == 10) s.net.sendAll(std::exchange(batch, {}));
  }
  s.net.sendAll(std::move(batch));
  s.net.send(c, "end");
  expected.push_back("end");
  // Odd ones went at once, even ones in batches of ten: order within each way holds.
  std::vector<std::string> got;
  for (const auto& f : frames(readUntil(fd, "end"))) got.push_back(f.payload);
  ASSERT_EQ(got.size(), expected.size());
  std::vector<std::string> odd, even, gotOdd, gotEven;
  auto number = [](const std::string& m) { return std::stoi(m.substr(m[0] == 'm' ? 1 : 5)); };
  for (size_t i = 0; i + 1 < expected.size(); ++i) (number(expected[i]) % 2 ? odd : even).push_back(expected[i]);
  for (size_t i = 0; i + 1 < got.size(); ++i) (number(got[i]) % 2 ? gotOdd : gotEven).push_back(got[i]);
  EXPECT_EQ(gotOdd, odd);
  EXPECT_EQ(gotEven, even);
  EXPECT_EQ(got.back(), "end");
  ::close(fd);
}

// A flood of messages on one connection is read at the connection's rate, and none is lost.
TEST(NetServer, InputIsReadAtTheConnectionsRate) {
  NetLimits limits;
  limits.inputRate = 50;
  limits.inputBurst = 10;
  Server s(limits);
  ASSERT_TRUE(s.start());
  int fd = openWebSocket(s.net.port());
  std::string burst;
  for (int i = 0; i < 100; ++i) burst += frame(R"({"t":"lang","lang":"en"})");
  writeAll(fd, burst);
  std::this_thread::sleep_for(500ms);
  size_t early = s.handler.messageCount();
  EXPECT_GE(early, 20u);
  EXPECT_LE(early, 10u + 50u * 6 / 10);  // burst plus 0.6 s at 50 a second
  EXPECT_TRUE(s.handler.waitFor([&] { return s.handler.messages.size() == 100; }, 4000ms));
  ::close(fd);
}

// More connections from one address than allowed are closed unanswered; the others work.
TEST(NetServer, ConnectionsPerAddressAreCapped) {
  NetLimits limits;
  limits.perAddress = 3;
  Server s(limits);
  ASSERT_TRUE(s.start());
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) held.push_back(connectTo(s.net.port()));
  std::this_thread::sleep_for(100ms);
  int extra = connectTo(s.net.port());
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(closedByPeer(extra, 2000ms));
  const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  writeAll(held[0], get);
  EXPECT_NE(readUntil(held[0], "hello").find("hello"), std::string::npos);
  ::close(extra);
  // A connection that goes makes room for a new one.
  ::close(held[2]);
  held.pop_back();
  std::this_thread::sleep_for(100ms);
  int again = connectTo(s.net.port());
  writeAll(again, get);
  EXPECT_NE(readUntil(again, "hello").find("hello"), std::string::npos);
  ::close(again);
  for (int fd : held) ::close(fd);
}

// One address that holds many connections cannot take the last places: a new station still
// gets in while it floods, and the flood's own connections keep working.
TEST(NetServer, ThePlacesLeftAreKeptForNewAddresses) {
  NetLimits limits;
  limits.perAddress = 0;
  limits.maxConnections = 8;  // the last 4 are kept for new addresses
  Server s(limits);
  ASSERT_TRUE(s.start());
  const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<int> flood;
  for (int i = 0; i < 4; ++i) flood.push_back(connectTo(s.net.port(), 0, "127.0.0.2"));
  writeAll(flood[3], get);
  ASSERT_NE(readUntil(flood[3], "hello").find("hello"), std::string::npos);  // all four are in
  int more = connectTo(s.net.port(), 0, "127.0.0.2");
  EXPECT_TRUE(closedByPeer(more, 2000ms)) << "the flooding address takes a kept place";
  ::close(more);
  std::vector<int> fresh;
  for (const char* from : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    int fd = connectTo(s.net.port(), 0, from);
    writeAll(fd, get);
    EXPECT_NE(readUntil(fd, "hello").find("hello"), std::string::npos) << from;
    fresh.push_back(fd);
  }
  for (int fd : flood) ::close(fd);
  for (int fd : fresh) ::close(fd);
}

TEST(NetServer, ClientKeysCountIpv6ByNetwork) {
  struct Case {
    const char* address;
    const char* key;
  };
  for (auto [address, key] : {Case{"192.168.1.10", "192.168.1.10"},
                              {"::ffff:192.168.1.10", "192.168.1.10"},
                              {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
                              {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
                              {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
                              {"::1", "::/64"},
                              {"not an address", "not an address"}}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(clientKey(address), key);
  }
}

// A WebSocket peer that answers nothing is pinged, then closed after the idle time.
TEST(NetServer, SilentWebSocketIsPingedThenClosed) {
  NetLimits limits;
  limits.wsIdle = 600ms;
  Server s(limits);
  ASSERT_TRUE(s.start());
  int fd = openWebSocket(s.net.port());
  ASSERT_TRUE(s.handler.waitFor([&] { return !s.handler.open.empty(); }));
  uint64_t c = s.handler.last;
  std::string data = readUntil(fd, "\x89", 2000ms);  // the ping's opcode byte (FIN + 9)
  EXPECT_NE(data.find('\x89'), std::string::npos);
  EXPECT_TRUE(s.handler.waitFor([&] { return s.handler.closed.count(c) != 0; }, 3000ms));
  ::close(fd);
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Beast's WebSocket client, which refuses any malformed frame: reads end after a time
// instead of blocking the test.
struct Client {
  explicit Client(int port, int rcvbuf = 0) {
    auto& socket = ws.next_layer();
    socket.open(asio::ip::tcp::v4());
    if (rcvbuf) socket.set_option(asio::socket_base::receive_buffer_size(rcvbuf));
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    ws.handshake("127.0.0.1", "/ws");
    ws.read_message_max(64 * 1024 * 1024);
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) ++pings;
      if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
    });
  }
  // The next message, or nothing when none came in time or the connection failed.
  std::optional<std::string> read(std::chrono::milliseconds timeout = 5000ms) {
    beast::flat_buffer buffer;
    std::optional<beast::error_code> result;
    ws.async_read(buffer, [&](beast::error_code ec, std::size_t) { result = ec; });
    ioc.restart();
    ioc.run_for(timeout);
    if (!result) {
      beast::error_code ignored;
      ws.next_layer().close(ignored);
      ioc.restart();
      ioc.run();
    }
    if (!result || *result) {
      error = result ? result->message() : "timed out";
      return std::nullopt;
    }
    return beast::buffers_to_string(buffer.data());
  }
  asio::io_context ioc;
  websocket::stream<asio::ip::tcp::socket> ws{ioc};
  int pings = 0;
  std::vector<std::string> pongs;
  std::string error;
};

// A message whose bytes tell where they belong: n letters, starting at its number.
std::string numbered(std::size_t n, int number) {
  std::string t(n, 'a');
  for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<char>('a' + (number + i / 7) % 26);
  return "#" + std::to_string(number) + " " + t;
}

}  // namespace

// A reader that stops reading until the kernel's buffers are full, so that sends go out in
// part, then reads again: every message arrives whole and in order, at every length form
// (7, 16 and 64 bits) and on both ways of sending.
TEST(NetServer, MessagesBehindAFullSocketArriveWholeAndInOrder) {
  NetLimits limits;
  limits.maxQueuedBytes = 64 << 20;
  Server s(limits);
  ASSERT_TRUE(s.start());
  Client client(s.net.port(), 4096);
  ASSERT_TRUE(s.handler.waitFor([&] { return !s.handler.open.empty(); }));
  uint64_t c = s.handler.last;
  std::size_t sizes[] = {0, 100, 116, 117, 65000, 65526, 65527, 70000, 300, 4 << 20, 1, 1 << 20, 200000, 50};
  std::vector<std::string> sent;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t n : sizes) {
      sent.push_back(numbered(n, static_cast<int>(sent.size())));
      if (sent.size() % 2)
        s.net.send(c, sent.back());
      else
        s.net.sendAll({{c, sent.back()}});
    }
    std::this_thread::sleep_for(100ms);  // not read meanwhile: the socket fills up
  }
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto got = client.read();
    ASSERT_TRUE(got) << "message " << i << ": " << client.error;
    ASSERT_EQ(got->size(), sent[i].size()) << "message " << i;
    ASSERT_TRUE(*got == sent[i]) << "message " << i << " differs";
  }
  EXPECT_EQ(s.handler.closed.count(c), 0u);
}

// A client that answers the pings stays connected past the idle time while it sends nothing;
// one that pings gets each pong, in order, between the messages it keeps receiving.
TEST(NetServer, PingsAreAnsweredBothWays) {
  NetLimits limits;
  limits.wsIdle = 600ms;
  Server s(limits);
  ASSERT_TRUE(s.start());
  Client client(s.net.port());
  ASSERT_TRUE(s.handler.waitFor([&] { return !s.handler.open.empty(); }));
  uint64_t c = s.handler.last;
  // Nothing but pings for more than three idle times, then a message.
  std::thread later([&] {
    std::this_thread::sleep_for(2000ms);
    s.net.send(c, "still here");
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.read(), "still here") << client.error;
  later.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  EXPECT_GE(client.pings, 3);
  EXPECT_EQ(s.handler.closed.count(c), 0u);
  for (int i = 0; i < 50; ++i) {
    client.ws.ping(websocket::ping_data(std::to_string(i).c_str()));
    s.net.send(c, "m" + std::to_string(i));
  }
  for (int i = 0; i < 50; ++i) {
    auto got = client.read();
    ASSERT_TRUE(got) << client.error;
    EXPECT_EQ(*got, "m" + std::to_string(i));
  }
  s.net.send(c, "end");  // the last pongs come before it
  EXPECT_EQ(client.read(), "end");
  ASSERT_EQ(client.pongs.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(client.pongs[i], std::to_string(i));
  EXPECT_EQ(s.handler.closed.count(c), 0u);
}

// The frames the server writes on its own (a pong, the answer to a close, the close after an
// oversized message) while a message of 8 MiB is only partly sent wait until it has left:
// nothing is cut into it, and it arrives whole.
TEST(NetServer, FramesAnsweredDuringAPartialSendFollowIt) {
  struct Case {
    const char* name;
    std::string sent;  // by the client while it does not read
    int answer;        // the opcode of the server's answer
    bool more;         // messages still go afterwards
  };
  const Case cases[] = {
      {"ping", rawFrame(0x9, true, "abc"), 0xA, true},
      {"close", rawFrame(0x8, true, std::string("\x03\xE8", 2)), 0x8, false},
      // Its header only: Beast answers before the payload comes.
      {"oversized", frame(std::string(NetServer::kMaxMessage + 1, 'x')).substr(0, 8), 0x8, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    NetLimits limits;
    limits.maxQueuedBytes = 64 << 20;
    Server s(limits);
    ASSERT_TRUE(s.start());
    int fd = openWebSocket(s.net.port(), 4096);
    ASSERT_TRUE(s.handler.waitFor([&] { return !s.handler.open.empty(); }));
    uint64_t c = s.handler.last;
    std::string big = numbered(8 << 20, 1);
    s.net.send(c, big);
    s.net.send(c, "queued");
    std::this_thread::sleep_for(100ms);
    writeAll(fd, k.sent);
    std::this_thread::sleep_for(200ms);  // read and answered by now, had it not waited
    s.net.send(c, "after");
    // All there is: the server ends a closed connection once the client closes it too.
    std::string data = readUntil(fd, k.more ? "after" : "\x01never", k.more ? 10000ms : 3000ms);
    auto got = frames(data);
    ASSERT_GE(got.size(), 2u) << data.size() << " bytes read";
    EXPECT_EQ(got[0].opcode, 0x1);
    EXPECT_TRUE(got[0].payload == big) << "the message was cut or changed";
    if (k.more) {
      // The pong waits for the frame in flight only, not for the queue behind it.
      ASSERT_EQ(got.size(), 4u);
      EXPECT_EQ(got[1].opcode, k.answer);
      EXPECT_EQ(got[1].payload, "abc");
      EXPECT_EQ(got[2].payload, "queued");
      EXPECT_EQ(got[3].payload, "after");
      EXPECT_EQ(s.handler.closed.count(c), 0u);
    } else {
      // The close answer is the last frame: nothing is written after it.
      EXPECT_EQ(got.back().opcode, k.answer);
      for (std::size_t i = 1; i + 1 < got.size(); ++i) EXPECT_EQ(got[i].payload, "queued");
    }
    ::close(fd);
    EXPECT_TRUE(s.handler.waitFor([&] { return s.handler.closed.count(c) != 0; }));
  }
}

// A close waits for what is being written: a reader gets it, then the close frame. A peer
// that does not read would never take the close frame: it is ended after the idle time.
TEST(NetServer, ACloseFollowsTheWriteOrEndsASilentReader) {
  NetLimits limits;
  limits.wsIdle = 600ms;
  limits.maxQueuedBytes = 64 << 20;
  Server s(limits);
  ASSERT_TRUE(s.start());
  Client reader(s.net.port(), 4096);
  ASSERT_TRUE(s.handler.waitFor([&] { return s.handler.open.size() == 1; }));
  uint64_t c = s.handler.last;
  std::string big = numbered(8 << 20, 2);
  s.net.send(c, big);
  s.net.close(c);
  auto got = reader.read();
  ASSERT_TRUE(got) << reader.error;
  EXPECT_TRUE(*got == big);
  EXPECT_FALSE(reader.read());
  EXPECT_EQ(reader.error, beast::error_code(websocket::error::closed).message());
  EXPECT_TRUE(s.handler.waitFor([&] { return s.handler.closed.count(c) != 0; }));

  int fd = openWebSocket(s.net.port(), 4096);
  ASSERT_TRUE(s.handler.waitFor([&] { return s.handler.open.size() == 1; }));
  c = s.handler.last;
  s.net.send(c, big);
  s.net.close(c);
  EXPECT_TRUE(s.handler.waitFor([&] { return s.handler.closed.count(c) != 0; }, 3000ms));
  ::close(fd);
}

// With every descriptor in use the server cannot accept; it must wait, not spin.
TEST(NetServer, AcceptErrorsBackOffInsteadOfSpinning) {
  Server s;
  ASSERT_TRUE(s.start());
  int port = s.net.port();
  // Fill this process's descriptor table (lowered for the test), keeping one for the child.
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    filler.push_back(fd);
  }
  ASSERT_FALSE(filler.empty());
  // A child process connects; its connections wait in the backlog the server cannot accept.
  pid_t child = fork();
  if (child == 0) {
    for (int fd : filler) ::close(fd);
    std::vector<int> mine;
    for (int i = 0; i < 8; ++i) mine.push_back(connectTo(port));
    ::sleep(3);
    _exit(0);
  }
  std::this_thread::sleep_for(300ms);
  double before = processCpuSeconds();
  std::this_thread::sleep_for(1000ms);
  double used = processCpuSeconds() - before;
  for (int fd : filler) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_LT(used, 0.2) << "the network thread spun on accept errors";
  // Once descriptors are free again, connections are taken.
  int fd = connectTo(port);
  writeAll(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_NE(readUntil(fd, "hello", 3000ms).find("hello"), std::string::npos);
  ::close(fd);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// --- files ------------------------------------------------------------------------------------

class NetFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("tavrel-net-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "web" / "css");
    fs::create_directories(root / "outside");
    std::ofstream(root / "web" / "index.html") << "<p>index</p>";
    std::ofstream(root / "web" / "css" / "a.css") << "p{}";
    std::ofstream(root / "outside" / "secret.txt") << "secret";
    fs::create_symlink("/etc/passwd", root / "web" / "passwd.html");
    fs::create_symlink(root / "outside", root / "web" / "out");
    fs::create_symlink("../outside/secret.txt", root / "web" / "rel.html");
    fs::create_symlink("css/a.css", root / "web" / "inside.css");
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

TEST_F(NetFiles, LinksThatLeaveTheRootAreRefused) {
  struct Case {
    const char* file;
    bool ok;
  };
  const Case cases[] = {
      {"index.html", true},   {"css/a.css", true},       {"inside.css", true},
      {"passwd.html", false}, {"out/secret.txt", false}, {"rel.html", false},
      {"css", false},         {"missing.html", false},   {"../outside/secret.txt", false},
  };
  std::string web = (root / "web").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    int fd = openBeneath(web, web + "/" + c.file);
    EXPECT_EQ(fd >= 0, c.ok);
    if (fd >= 0) ::close(fd);
  }
  EXPECT_LT(openBeneath(web, (root / "outside" / "secret.txt").string()), 0);
}

TEST_F(NetFiles, ServedFilesStayBelowTheirRootAndStream) {
  // A file larger than any buffer of the server, to be streamed whole.
  std::string big(8 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  std::ofstream(root / "web" / "big.gif", std::ios::binary) << big;
  Server s;
  std::string web = (root / "web").string();
  s.handler.answer = [&](const HttpRequest& req) {
    HttpResponse r;
    r.file = web + req.target;
    r.fileRoot = web;
    return r;
  };
  ASSERT_TRUE(s.start());
  auto get = [&](const std::string& path) {
    int fd = connectTo(s.net.port());
    writeAll(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::string all = readUntil(fd, "\x01\x02\x03", 5000ms);  // until closed
    ::close(fd);
    return all;
  };
  EXPECT_NE(get("/passwd.html").find("404"), std::string::npos);
  EXPECT_EQ(get("/passwd.html").find("root:"), std::string::npos);
  EXPECT_NE(get("/out/secret.txt").find("404"), std::string::npos);
  EXPECT_NE(get("/inside.css").find("p{}"), std::string::npos);
  std::string response = get("/big.gif");
  auto body = response.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_NE(response.find("Content-Length: " + std::to_string(big.size())), std::string::npos);
  EXPECT_TRUE(response.compare(body + 4, std::string::npos, big) == 0);
}

// --- TLS ----------------------------------------------------------------------------------------

class NetTls : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tavrel-tls-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    cert = (dir / "cert.pem").string();
    key = (dir / "key.pem").string();
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                      "-addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert + "' 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl could not make a test certificate";
  }
  void TearDown() override { fs::remove_all(dir); }

  // A TLS client that trusts only the test certificate; nullptr when the handshake fails.
  SSL* connectTls(int port, SSL_CTX* ctx, int& fd) {
    fd = connectTo(port);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set1_host(ssl, "127.0.0.1");
    if (SSL_connect(ssl) != 1) {
      SSL_free(ssl);
      return nullptr;
    }
    return ssl;
  }
  static std::string readTls(SSL* ssl, const std::string& until) {
    std::string got;
    char buf[16384];
    while (got.find(until) == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  SSL_CTX* clientContext() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    EXPECT_EQ(SSL_CTX_load_verify_locations(ctx, cert.c_str(), nullptr), 1);
    return ctx;
  }

  fs::path dir;
  std::string cert, key;
};

TEST_F(NetTls, HttpsAndWssWithATestCertificate) {
  Server s;
  std::string error;
  ASSERT_TRUE(s.net.useTls({cert, key}, error)) << error;
  EXPECT_TRUE(s.net.tls());
  ASSERT_TRUE(s.start());
  SSL_CTX* ctx = clientContext();
  int fd = -1;
  SSL* ssl = connectTls(s.net.port(), ctx, fd);
  ASSERT_NE(ssl, nullptr) << ERR_error_string(ERR_get_error(), nullptr);
  std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  SSL_write(ssl, get.data(), static_cast<int>(get.size()));
  std::string reply = readTls(ssl, "hello");
  EXPECT_NE(reply.find("200 OK"), std::string::npos);
  EXPECT_NE(reply.find("Strict-Transport-Security: max-age="), std::string::npos);
  SSL_free(ssl);
  ::close(fd);

  // A WebSocket over the same TLS: a message each way.
  ssl = connectTls(s.net.port(), ctx, fd);
  ASSERT_NE(ssl, nullptr);
  SSL_write(ssl, kUpgrade.data(), static_cast<int>(kUpgrade.size()));
  EXPECT_NE(readTls(ssl, "\r\n\r\n").find("101"), std::string::npos);
  std::string hello = frame(R"({"t":"ping"})");
  SSL_write(ssl, hello.data(), static_cast<int>(hello.size()));
  ASSERT_TRUE(s.handler.waitFor([&] { return !s.handler.messages.empty(); }));
  EXPECT_EQ(s.handler.messages[0], R"({"t":"ping"})");
  s.net.send(s.handler.last, "over tls");
  EXPECT_NE(readTls(ssl, "over tls").find("over tls"), std::string::npos);
  SSL_free(ssl);
  ::close(fd);

  // Plain HTTP on the TLS port gets no page.
  fd = connectTo(s.net.port());
  writeAll(fd, get);
  EXPECT_EQ(readUntil(fd, "hello", 2000ms).find("hello"), std::string::npos);
  ::close(fd);
  SSL_CTX_free(ctx);
}

// TLS 1.2 only with ECDHE and an AEAD cipher: a client that offers RSA key exchange or CBC
// with SHA-1 alone gets no handshake.
TEST_F(NetTls, Tls12OffersForwardSecretAeadSuitesOnly) {
  Server s;
  std::string error;
  ASSERT_TRUE(s.net.useTls({cert, key}, error)) << error;
  ASSERT_TRUE(s.start());
  struct Case {
    const char* suites;
    bool accepted;
  };
  for (auto [suites, accepted] : {Case{"ECDHE-RSA-AES128-GCM-SHA256", true},
                                  {"ECDHE-RSA-CHACHA20-POLY1305", true},
                                  {"AES128-GCM-SHA256", false},
                                  {"AES256-SHA", false},
                                  {"ECDHE-RSA-AES128-SHA", false},
                                  {"ECDHE-RSA-AES256-SHA384", false}}) {
    SCOPED_TRACE(suites);
    SSL_CTX* ctx = clientContext();
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    ASSERT_EQ(SSL_CTX_set_cipher_list(ctx, suites), 1);
    int fd = -1;
    SSL* ssl = connectTls(s.net.port(), ctx, fd);
    EXPECT_EQ(ssl != nullptr, accepted);
    if (ssl) SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(ctx);
    ERR_clear_error();
  }
}

TEST_F(NetTls, FilesThatDoNotLoadAreReported) {
  Recorder r;
  NetServer net(r);
  std::string error;
  EXPECT_FALSE(net.useTls({(dir / "none.pem").string(), key}, error));
  EXPECT_NE(error.find("certificate"), std::string::npos) << error;
  // A key of another certificate.
  std::string other = (dir / "other.pem").string();
  ASSERT_EQ(std::system(("openssl genrsa -out '" + other + "' 2048 2>/dev/null").c_str()), 0);
  EXPECT_FALSE(net.useTls({cert, other}, error));
  EXPECT_NE(error.find("private key"), std::string::npos) << error;
  EXPECT_FALSE(net.tls());
}

TEST(NetServer, LoopbackAddresses) {
  EXPECT_TRUE(loopbackAddress("127.0.0.1"));
  EXPECT_TRUE(loopbackAddress("127.3.4.5"));
  EXPECT_TRUE(loopbackAddress("::1"));
  EXPECT_TRUE(loopbackAddress("localhost"));
  EXPECT_FALSE(loopbackAddress("0.0.0.0"));
  EXPECT_FALSE(loopbackAddress("::"));
  EXPECT_FALSE(loopbackAddress("192.168.1.10"));
}
