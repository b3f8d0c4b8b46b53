// The network server's connections, shared by its translation units only: NetServer.cpp
// (accepting, the public calls), NetPlain.cpp (the sessions over plain TCP), NetTls.cpp and
// NetTlsWebSocket.cpp (HTTP and WebSocket over TLS). Beast's templates, above all over TLS,
// made one file the longest step of the build: apart, they compile side by side.
#pragma once

#include <utility>  // before Asio: Boost 1.74's awaitable.hpp needs std::exchange

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include "host/server/NetServer.h"
#include "host/log/Log.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace net {

using Plain = beast::tcp_stream;
using Tls = beast::ssl_stream<beast::tcp_stream>;
using Clock = std::chrono::steady_clock;

constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr std::size_t kReservedDescriptors = 64;  // files, databases, pipes of the host itself

// A token bucket: each take() answers how long to wait before the next one may be taken.
class Bucket {
 public:
  Bucket(double rate, double burst) : m_rate(rate), m_burst(burst), m_tokens(burst) {}
  Clock::duration take() {
    if (m_rate <= 0) return Clock::duration::zero();
    auto now = Clock::now();
    double elapsed = std::chrono::duration<double>(now - m_last).count();
    m_last = now;
    m_tokens = std::min(m_burst, m_tokens + elapsed * m_rate) - 1;
    if (m_tokens >= 0) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-m_tokens / m_rate));
  }

 private:
  double m_rate, m_burst, m_tokens;
  Clock::time_point m_last = Clock::now();
};

// Prints at most one line per kind of trouble every ten seconds: a flood must not become a
// flood of log lines.
class QuietLog {
 public:
  void operator()(const std::string& line) {
    auto now = Clock::now();
    ++m_count;
    if (now - m_last < std::chrono::seconds(10)) return;
    log::line(m_count > 1 ? line + " (" + std::to_string(m_count) + " times)" : line);
    m_last = now;
    m_count = 0;
  }

 private:
  Clock::time_point m_last{};
  std::size_t m_count = 0;
};

// The read buffer of one WebSocket. Beast makes room for a message before it comes, as
// much as a TCP frame (1.5 KB), so an idle connection would hold that while it waits; this
// one offers a few bytes for a message's first read (the rest of the message is then made
// room for at the size its frame header names) and gives all of it back after each message.
template <class Ws>
class LeanBuffer {
 public:
  using const_buffers_type = beast::flat_buffer::const_buffers_type;
  using mutable_buffers_type = beast::flat_buffer::mutable_buffers_type;
  static constexpr std::size_t kFirstRead = 64;  // a knob move or a key press fits

  explicit LeanBuffer(const Ws& ws) : m_ws(ws) {}
  std::size_t size() const { return m_buffer.size(); }
  std::size_t max_size() const {
    return m_buffer.size() == 0 && m_ws.is_message_done() ? kFirstRead : m_buffer.max_size();
  }
  std::size_t capacity() const { return m_buffer.capacity(); }
  const_buffers_type data() const { return m_buffer.data(); }
  mutable_buffers_type prepare(std::size_t n) { return m_buffer.prepare(n); }
  void commit(std::size_t n) { m_buffer.commit(n); }
  void consume(std::size_t n) { m_buffer.consume(n); }
  // After a message: nothing kept.
  void release() {
    m_buffer.consume(m_buffer.size());
    m_buffer.shrink_to_fit();
  }

 private:
  const Ws& m_ws;
  beast::flat_buffer m_buffer;
};

class WsBase {
 public:
  virtual ~WsBase() = default;
  virtual void queue(NetServer::Text text, NetServer::Kind kind) = 0;
  virtual void closeNow() = 0;
  // The sweep over all connections (network thread): a plain one pings a quiet peer and
  // closes a silent one here; over TLS, Beast's own timeout does that.
  virtual void tick(Clock::time_point) {}
};

// Between a plain WebSocket and its TCP stream. The session writes its text frames to the
// socket itself; Beast still writes the handshake's answer, pongs and close frames through
// here. While a frame of the session's is only partly sent, Beast's write waits here until
// it has left; while one of Beast's is leaving, the session sees beastWriting() and waits
// for onFree. So the bytes of two frames never interleave.
class Gate {
 public:
  using executor_type = Plain::executor_type;
  using next_layer_type = Plain;

  explicit Gate(Plain&& next) : m_next(std::move(next)) {}
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  executor_type get_executor() noexcept { return m_next.get_executor(); }
  Plain& next_layer() noexcept { return m_next; }
  const Plain& next_layer() const noexcept { return m_next; }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    m_next.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    using H = std::decay_t<Handler>;
    if (m_held) {
      // Beast writes one frame at a time (its write lock): at most one waits.
      m_waiting = std::make_unique<WaitingOf<Buffers, H>>(buffers, H(std::forward<Handler>(handler)));
      return;
    }
    pass(buffers, H(std::forward<Handler>(handler)));
  }

  bool beastWriting() const { return m_beastWriting; }
  // The session's frame did not leave whole: Beast's writes wait from now on ...
  void hold() { m_held = true; }
  // ... until it has left (or failed): the write that waited goes first.
  void release() {
    m_held = false;
    if (auto w = std::move(m_waiting)) w->pass(*this);
  }
  // Posted when a write of Beast's has ended.
  std::function<void()> onFree;

 private:
  struct Waiting {
    virtual ~Waiting() = default;
    virtual void pass(Gate& gate) = 0;
  };
  template <class Buffers, class H>
  struct WaitingOf : Waiting {
    WaitingOf(const Buffers& b, H&& h) : buffers(b), handler(std::move(h)) {}
    void pass(Gate& gate) override { gate.pass(buffers, std::move(handler)); }
    Buffers buffers;
    H handler;
  };

  // Beast's handler, told the gate is free again before it runs (it may start the rest of
  // its frame at once, or end the session, gate and all).
  template <class H>
  struct Watched {
    using executor_type = asio::associated_executor_t<H, Gate::executor_type>;
    using allocator_type = asio::associated_allocator_t<H>;
    executor_type get_executor() const noexcept { return asio::get_associated_executor(handler, executor); }
    allocator_type get_allocator() const noexcept { return asio::get_associated_allocator(handler); }
    void operator()(beast::error_code ec, std::size_t n) {
      gate->m_beastWriting = false;
      if (gate->onFree) asio::post(executor, gate->onFree);
      handler(ec, n);
    }
    H handler;
    Gate* gate;
    Gate::executor_type executor;
  };

  template <class Buffers, class H>
  void pass(const Buffers& buffers, H&& handler) {
    m_beastWriting = true;
    m_next.async_write_some(buffers, Watched<H>{std::move(handler), this, m_next.get_executor()});
  }

  Plain m_next;
  bool m_held = false, m_beastWriting = false;
  std::unique_ptr<Waiting> m_waiting;
};

// Beast's WebSocket ends a plain connection on the TCP stream below the gate.
inline void teardown(beast::role_type role, Gate& gate, beast::error_code& ec) {
  using websocket::teardown;
  teardown(role, gate.next_layer(), ec);
}
template <class Handler>
void async_teardown(beast::role_type role, Gate& gate, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, gate.next_layer(), std::forward<Handler>(handler));
}

// A descriptor that opens one file for reading: below a root when one is given.
int openFile(const HttpResponse& r);

HttpRequest toRequest(const http::request<http::string_body>& req, const std::string& peer);

}  // namespace net

struct NetServer::Impl {
  Impl(NetHandler& h, NetLimits l) : handler(h), limits(l), acceptor(ioc), acceptRetry(ioc), sweepTimer(ioc) {}
  NetHandler& handler;
  NetLimits limits;

  // Declared before the I/O context: connections still queued in it when it goes count
  // themselves out of these tables.
  std::mutex mutex;  // guards the tables below (a connection may end on either thread)
  std::map<uint64_t, std::weak_ptr<net::WsBase>> sessions;
  std::map<std::string, std::size_t> perAddress;
  std::size_t open = 0;
  net::QuietLog refusedLog, slowLog, floodLog;

  asio::io_context ioc;
  tcp::acceptor acceptor;
  asio::steady_timer acceptRetry;
  asio::steady_timer sweepTimer;
  std::chrono::milliseconds acceptDelay{0};
  std::optional<asio::ssl::context> tls;
  std::thread thread;
  std::atomic<uint64_t> nextId{1};
  int port = 0;

  // One open connection, counted against its address and the total until it goes.
  class Slot {
   public:
    Slot(Impl& server, std::string address) : m_server(server), m_address(std::move(address)) {}
    ~Slot() {
      std::lock_guard lock(m_server.mutex);
      --m_server.open;
      auto it = m_server.perAddress.find(m_address);
      if (it != m_server.perAddress.end() && --it->second == 0) m_server.perAddress.erase(it);
    }
    const std::string& address() const { return m_address; }

   private:
    Impl& m_server;
    std::string m_address;
  };

  std::shared_ptr<Slot> admit(const tcp::socket& socket) {
    beast::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (ec) return nullptr;
    std::string address = clientKey(ep.address().to_string());
    std::lock_guard lock(mutex);
    std::size_t& mine = perAddress[address];
    // The last few places are kept for addresses with nothing open yet: a flood from many
    // addresses cannot lock a new station out.
    std::size_t reserve = std::max<std::size_t>(limits.maxConnections / 16, 4);
    bool full = open >= limits.maxConnections || (mine > 0 && open + reserve >= limits.maxConnections) ||
                (limits.perAddress && mine >= limits.perAddress);
    if (full) {
      if (mine == 0) perAddress.erase(address);
      return nullptr;
    }
    ++mine;
    ++open;
    return std::make_shared<Slot>(*this, address);
  }

  void doAccept();
  // Every connection's tick, a few times in each idle time: one timer for all of them.
  void sweep();
};

namespace net {

template <class Stream>
class WsSession : public WsBase, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  using Slot = NetServer::Impl::Slot;
  // Over plain TCP the session frames and sends its messages itself, one syscall each; over
  // TLS Beast writes them.
  static constexpr bool kPlain = std::is_same_v<Stream, Plain>;
  using Next = std::conditional_t<kPlain, Gate, Stream>;

  WsSession(NetServer::Impl& server, uint64_t id, Stream&& stream, std::shared_ptr<Slot> slot)
      : m_server(server),
        m_id(id),
        m_ws(std::move(stream)),
        m_slot(std::move(slot)),
        m_bucket(server.limits.inputRate, server.limits.inputBurst),
        m_pause(m_ws.get_executor()),
        m_in(m_ws) {}

  void run(http::request<http::string_body> req, HttpRequest info) {
    auto t = websocket::stream_base::timeout::suggested(beast::role_type::server);
    if constexpr (kPlain) {
      // Pings and the idle close are the sweep's (tick): Beast would write its pings itself.
      t.idle_timeout = websocket::stream_base::none();
      t.keep_alive_pings = false;
      m_ws.next_layer().onFree = [weak = this->weak_from_this()] {
        if (auto self = weak.lock()) self->pump();
      };
      m_ws.control_callback([this](websocket::frame_type, beast::string_view) { heard(); });
    } else {
      t.idle_timeout = m_server.limits.wsIdle;
      t.keep_alive_pings = true;  // a live browser answers the ping; a silent peer is closed
    }
    m_ws.set_option(t);
    m_ws.read_message_max(NetServer::kMaxMessage);
    m_ws.async_accept(req, [self = this->shared_from_this(), info = std::move(info)](beast::error_code ec) {
      if (ec) return;
      {
        std::lock_guard lock(self->m_server.mutex);
        self->m_server.sessions[self->m_id] = self;
      }
      self->m_open = true;
      self->heard();
      self->m_server.handler.wsOpen(self->m_id, info);
      self->doRead();
    });
  }

  // Network thread only.
  void queue(NetServer::Text text, NetServer::Kind kind) override {
    if (!m_open || m_closing) return;
    if (kind == NetServer::Kind::snapshot) {
      // Only what has not begun to leave may go; the write in flight stays.
      for (auto it = m_out.begin(); it != m_out.end();) {
        if (it->kind != NetServer::Kind::message) {
          m_outBytes -= it->text->size();
          it = m_out.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Each connection counts a shared text whole: a slow reader is bounded as before.
    if (m_outBytes + text->size() > m_server.limits.maxQueuedBytes) {
      m_server.slowLog("a connection did not read what it was sent; dropped it");
      drop();
      return;
    }
    if constexpr (kPlain) {
      // Nothing waits and nothing leaves: the message goes now, mostly whole.
      if (m_out.empty() && socketFree()) return send(std::move(text), false);
    }
    m_outBytes += text->size();
    m_out.push_back({std::move(text), kind});
    if constexpr (kPlain) {
      pump();
    } else {
      if (!m_writing) doWrite();
    }
  }

  // A close waits for the write in flight (Beast allows one write or close at a time).
  void closeNow() override {
    if (m_closing) return;
    m_closing = true;
    for (const auto& o : m_out) m_outBytes -= o.text->size();
    m_out = {};
    if (!m_writing) doClose();
  }

  // A peer heard from for half the idle time is pinged, one silent for all of it closed.
  void tick([[maybe_unused]] Clock::time_point now) override {
    if constexpr (kPlain) {
      // Also while closing: a peer that does not read would never take the close frame.
      if (!m_open || m_finished) return;
      auto quiet = now - m_heard;
      if (quiet >= m_server.limits.wsIdle) {
        beast::error_code ignored;
        beast::get_lowest_layer(m_ws).socket().close(ignored);
        finish();
      } else if (quiet >= m_server.limits.wsIdle / 2 && !m_pinged && !m_closing) {
        m_pinged = true;
        static const NetServer::Text ping = std::make_shared<const std::string>("\x89\x00", 2);
        if (m_out.empty() && socketFree()) return send(ping, true);
        m_outBytes += ping->size();
        m_out.push_back({ping, NetServer::Kind::message, true});
      }
    }
  }

 private:
  struct Out {
    NetServer::Text text;
    NetServer::Kind kind;
    bool framed = false;  // a control frame, written as it is
  };

  // Ends the connection at once: a client that does not read would never take a close frame.
  void drop() {
    m_closing = true;
    beast::error_code ignored;
    beast::get_lowest_layer(m_ws).socket().close(ignored);
    finish();
  }

  void heard() {
    m_heard = Clock::now();
    m_pinged = false;
  }

  void doRead() {
    m_ws.async_read(m_in, [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec) {
      if (ec == websocket::error::message_too_big)
        log::line("connection " + std::to_string(m_id) + " sent an oversized message, closed");
      finish();
      return;
    }
    if constexpr (kPlain) heard();
    if (m_ws.got_text()) {
      m_server.handler.wsMessage(m_id, beast::buffers_to_string(m_in.data()));
    } else {
      log::line("connection " + std::to_string(m_id) + " sent a binary message, dropped");
    }
    m_in.release();
    auto wait = m_bucket.take();
    if (wait == Clock::duration::zero()) return doRead();
    // Over its rate: this connection is not read for a while; its messages wait in its own
    // socket buffer, nobody else's.
    m_server.floodLog("a connection sends faster than its input rate; reading it slower");
    m_pause.expires_after(wait);
    m_pause.async_wait([self = this->shared_from_this()](beast::error_code e) {
      if (!e && !self->m_finished) self->doRead();
    });
  }

  // Plain: the socket is free for a frame of ours when neither our frame nor Beast's is
  // partly sent.
  bool socketFree() { return !m_writing && !m_ws.next_layer().beastWriting(); }

  // Plain: what waits leaves while the socket is free.
  void pump() {
    while (!m_out.empty() && socketFree() && !m_finished) {
      Out o = std::move(m_out.front());
      m_out.erase(m_out.begin());
      // Mostly one message is queued at a time: an idle connection keeps no queue.
      if (m_out.empty()) m_out = {};
      m_outBytes -= o.text->size();
      send(std::move(o.text), o.framed);
    }
  }

  // Plain: a text message (or a control frame already framed) in one non-blocking sendmsg of
  // header and payload. What the kernel does not take leaves before any other byte.
  void send(NetServer::Text text, bool framed) {
    // Beast has begun its closing handshake: no frame may follow its close frame.
    if (!m_ws.is_open()) return;
    std::size_t size = text->size(), head = framed ? 0 : header(size);
    iovec parts[2] = {{m_head.data(), head}, {const_cast<char*>(text->data()), size}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    ssize_t n = ::sendmsg(beast::get_lowest_layer(m_ws).socket().native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(head + size)) return;
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return finish();
      n = 0;
    }
    std::size_t at = static_cast<std::size_t>(n);
    m_writing = true;
    m_ws.next_layer().hold();
    m_outBytes += size;
    m_sending = std::move(text);
    std::array<asio::const_buffer, 2> rest;
    if (at < head)
      rest = {asio::buffer(m_head.data() + at, head - at), asio::buffer(*m_sending)};
    else
      rest = {asio::buffer(m_sending->data() + (at - head), size - (at - head)), asio::const_buffer()};
    asio::async_write(beast::get_lowest_layer(m_ws).socket(), rest,
                      [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onSent(ec); });
  }

  // Plain: the rest of a frame has left (or the connection failed or was dropped).
  void onSent(beast::error_code ec) {
    m_writing = false;
    m_outBytes -= m_sending->size();
    m_sending.reset();
    m_ws.next_layer().release();
    if (ec) return finish();
    if (m_closing)
      doClose();
    else
      pump();
  }

  // A server's text frame header (FIN, opcode 1, unmasked) in m_head; its length.
  std::size_t header(std::size_t size) {
    m_head[0] = 0x81;
    if (size < 126) {
      m_head[1] = static_cast<unsigned char>(size);
      return 2;
    }
    if (size <= 0xFFFF) {
      m_head[1] = 126;
      m_head[2] = static_cast<unsigned char>(size >> 8);
      m_head[3] = static_cast<unsigned char>(size);
      return 4;
    }
    m_head[1] = 127;
    for (int i = 0; i < 8; ++i) m_head[2 + i] = static_cast<unsigned char>(uint64_t(size) >> (56 - 8 * i));
    return 10;
  }

  // TLS: the message in flight leaves the queue: the queue may grow (and move its strings,
  // short ones with their text) while Beast still writes from it.
  void doWrite() {
    m_writing = true;
    m_sending = std::move(m_out.front().text);
    m_out.erase(m_out.begin());
    // Mostly one message is queued at a time: an idle connection keeps no queue.
    if (m_out.empty()) m_out = {};
    m_ws.text(true);
    // Server frames are not masked: the one text several connections share is written as it is.
    m_ws.async_write(asio::buffer(*m_sending), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->m_writing = false;
      self->m_outBytes -= self->m_sending->size();
      self->m_sending.reset();
      if (ec) {
        self->finish();
        return;
      }
      if (self->m_closing)
        self->doClose();
      else if (!self->m_out.empty())
        self->doWrite();
    });
  }

  void doClose() {
    if (m_finished) return;
    m_ws.async_close(websocket::close_code::normal, [self = this->shared_from_this()](beast::error_code) {});
  }

  void finish() {
    if (m_finished) return;
    m_finished = true;
    bool wasOpen = m_open;
    m_open = false;
    m_pause.cancel();
    {
      std::lock_guard lock(m_server.mutex);
      m_server.sessions.erase(m_id);
    }
    if (wasOpen) m_server.handler.wsClosed(m_id);
  }

  NetServer::Impl& m_server;
  uint64_t m_id;
  websocket::stream<Next> m_ws;
  std::shared_ptr<Slot> m_slot;
  Bucket m_bucket;
  asio::steady_timer m_pause;
  LeanBuffer<websocket::stream<Next>> m_in;
  // A vector, not a deque: an empty deque holds a block of its own.
  std::vector<Out> m_out;  // waiting to be written
  NetServer::Text m_sending;  // being written
  std::size_t m_outBytes = 0;  // of both
  std::array<unsigned char, 10> m_head{};  // plain: the header of the frame being written
  Clock::time_point m_heard{};  // plain: when the peer last sent a message or control frame
  bool m_open = false, m_closing = false, m_finished = false, m_writing = false, m_pinged = false;
};

// An HTTP session's connection that became a WebSocket, from the upgrade request on.
void serveWebSocket(NetServer::Impl& server, Plain&& stream, std::shared_ptr<NetServer::Impl::Slot> slot,
                    http::request<http::string_body> req, HttpRequest info);
void serveWebSocket(NetServer::Impl& server, Tls&& stream, std::shared_ptr<NetServer::Impl::Slot> slot,
                    http::request<http::string_body> req, HttpRequest info);

template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  using Slot = NetServer::Impl::Slot;
  static constexpr bool kTls = !std::is_same_v<Stream, Plain>;

  HttpSession(NetServer::Impl& server, Stream&& stream, std::shared_ptr<Slot> slot)
      : m_server(server),
        m_stream(std::move(stream)),
        m_slot(std::move(slot)),
        m_bucket(server.limits.requestRate, server.limits.requestBurst),
        m_pause(m_stream.get_executor()) {}

  void run() {
    if constexpr (kTls) {
      beast::get_lowest_layer(m_stream).expires_after(kRequestTimeout);
      m_stream.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (!ec) self->doRead();
      });
    } else {
      doRead();
    }
  }

 private:
  void doRead() {
    m_parser.emplace();
    m_parser->body_limit(NetServer::kMaxBody);
    m_parser->header_limit(16 * 1024);
    beast::get_lowest_layer(m_stream).expires_after(kRequestTimeout);
    http::async_read(m_stream, m_buffer, *m_parser,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec == http::error::end_of_stream) return shutdown();
    if (ec) {
      if (ec == http::error::body_limit || ec == http::error::header_limit) refuse(413, "Request too large\n");
      return;
    }
    auto req = m_parser->release();
    HttpRequest info = toRequest(req, m_slot->address());
    m_keepAlive = req.keep_alive();
    m_version = req.version();
    m_head = req.method() == http::verb::head;

    if (websocket::is_upgrade(req)) {
      if (!m_server.handler.acceptWebSocket(info)) return refuse(403, "Forbidden\n");
      // The WebSocket keeps its own idle timeout and pings from here on.
      beast::get_lowest_layer(m_stream).expires_never();
      serveWebSocket(m_server, std::move(m_stream), m_slot, std::move(req), std::move(info));
      return;
    }

    auto executor = m_stream.get_executor();
    m_server.handler.httpRequest(std::move(info), [self = this->shared_from_this(), executor](HttpResponse r) {
      asio::post(executor, [self, r = std::move(r)]() mutable { self->write(std::move(r)); });
    });
  }

  // An answer after which the connection closes.
  void refuse(int status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    m_keepAlive = false;
    write(std::move(r));
  }

  static HttpResponse notFound() {
    HttpResponse r;
    r.status = 404;
    r.body = "Not found\n";
    return r;
  }

  template <class Response>
  void prepare(Response& res, const HttpResponse& r) {
    res.version(m_version);
    res.result(static_cast<http::status>(r.status));
    res.set(http::field::server, "tavrel-host");
    res.set(http::field::content_type, r.contentType);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("X-Frame-Options", "DENY");
    if constexpr (kTls) res.set(http::field::strict_transport_security, "max-age=31536000");
    for (const auto& [name, value] : r.headers) res.set(name, value);
    res.keep_alive(m_keepAlive);
  }

  void write(HttpResponse r) {
    if (!r.file.empty()) {
      int fd = openFile(r);
      if (fd < 0) {
        r = notFound();
      } else {
        // Streamed in pieces by Beast: a picture costs a small buffer, not its size, per request.
        beast::file_posix file;
        file.native_handle(fd);
        beast::error_code ec;
        auto res = std::make_shared<http::response<http::file_body>>();
        res->body().reset(std::move(file), ec);
        if (!ec) {
          prepare(*res, r);
          res->prepare_payload();
          if (m_head) return send(std::make_shared<http::response<http::empty_body>>(headOnly(*res)));
          return send(res);
        }
        r = notFound();
      }
    }
    auto res = std::make_shared<http::response<http::string_body>>();
    prepare(*res, r);
    res->body() = std::move(r.body);
    res->prepare_payload();
    if (m_head) return send(std::make_shared<http::response<http::empty_body>>(headOnly(*res)));
    send(res);
  }

  template <class Body>
  static http::response<http::empty_body> headOnly(const http::response<Body>& full) {
    http::response<http::empty_body> head{full.base()};
    return head;
  }

  template <class Response>
  void send(std::shared_ptr<Response> res) {
    http::async_write(m_stream, *res, [self = this->shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (!self->m_keepAlive) return self->shutdown();
      auto wait = self->m_bucket.take();
      if (wait == Clock::duration::zero()) return self->doRead();
      self->m_server.floodLog("a connection sends requests faster than its rate; reading it slower");
      self->m_pause.expires_after(wait);
      self->m_pause.async_wait([self](beast::error_code e) {
        if (!e) self->doRead();
      });
    });
  }

  void shutdown() {
    beast::error_code ignored;
    if constexpr (kTls) {
      beast::get_lowest_layer(m_stream).expires_after(std::chrono::seconds(5));
      m_stream.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
    } else {
      m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
  }

  NetServer::Impl& m_server;
  Stream m_stream;
  std::shared_ptr<Slot> m_slot;
  Bucket m_bucket;
  asio::steady_timer m_pause;
  beast::flat_buffer m_buffer;
  std::optional<http::request_parser<http::string_body>> m_parser;
  bool m_keepAlive = false, m_head = false;
  unsigned m_version = 11;
};

// A connection accepted and admitted: its HTTP session over a plain or a TLS stream, which
// becomes a WebSocket when asked to.
void servePlain(NetServer::Impl& server, tcp::socket socket, std::shared_ptr<NetServer::Impl::Slot> slot);
void serveTls(NetServer::Impl& server, tcp::socket socket, std::shared_ptr<NetServer::Impl::Slot> slot);

}  // namespace net
}  // namespace tavrel::host
