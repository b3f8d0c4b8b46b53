// The only translation unit with Boost.Beast in it: each one costs many seconds to compile.
#include <utility>  // before Asio: Boost 1.74's awaitable.hpp needs std::exchange

#include "host/server/NetServer.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace tavrel::host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

class WsSession;

constexpr std::size_t kMaxQueued = 4096;  // outgoing messages of one slow client

HttpRequest toRequest(const http::request<http::string_body>& req, const tcp::socket& socket) {
  HttpRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  r.host = std::string(req[http::field::host]);
  r.origin = std::string(req[http::field::origin]);
  r.cookie = std::string(req[http::field::cookie]);
  r.contentType = std::string(req[http::field::content_type]);
  r.body = req.body();
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (!ec) r.peer = ep.address().to_string();
  return r;
}

}  // namespace

struct NetServer::Impl {
  explicit Impl(NetHandler& h) : handler(h), acceptor(ioc) {}
  NetHandler& handler;
  asio::io_context ioc;
  tcp::acceptor acceptor;
  std::thread thread;
  std::atomic<uint64_t> nextId{1};
  std::mutex mutex;
  std::map<uint64_t, std::weak_ptr<WsSession>> sessions;
  int port = 0;

  void doAccept();
};

namespace {

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(NetServer::Impl& server, uint64_t id, tcp::socket&& socket)
      : m_server(server), m_id(id), m_ws(std::move(socket)) {}

  void run(http::request<http::string_body> req, HttpRequest info) {
    m_ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    m_ws.read_message_max(NetServer::kMaxMessage);
    m_ws.async_accept(req, [self = shared_from_this(), info = std::move(info)](beast::error_code ec) {
      if (ec) return;
      {
        std::lock_guard lock(self->m_server.mutex);
        self->m_server.sessions[self->m_id] = self;
      }
      self->m_open = true;
      self->m_server.handler.wsOpen(self->m_id, info);
      self->doRead();
    });
  }

  // Network thread only.
  void queue(std::string text) {
    if (!m_open || m_closing) return;
    if (m_out.size() >= kMaxQueued) {
      std::fprintf(stderr, "tavrel-host: connection %llu does not keep up, closing it\n",
                   static_cast<unsigned long long>(m_id));
      closeNow();
      return;
    }
    m_out.push_back(std::move(text));
    if (m_out.size() == 1) doWrite();
  }

  // A close waits for the write in flight (Beast allows one write or close at a time).
  void closeNow() {
    if (m_closing) return;
    m_closing = true;
    if (m_out.size() > 1) m_out.erase(m_out.begin() + 1, m_out.end());
    if (m_out.empty()) doClose();
  }

 private:
  void doRead() {
    m_ws.async_read(m_in, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec) {
      if (ec == websocket::error::message_too_big)
        std::fprintf(stderr, "tavrel-host: connection %llu sent an oversized message, closed\n",
                     static_cast<unsigned long long>(m_id));
      finish();
      return;
    }
    if (m_ws.got_text()) {
      m_server.handler.wsMessage(m_id, beast::buffers_to_string(m_in.data()));
    } else {
      std::fprintf(stderr, "tavrel-host: connection %llu sent a binary message, dropped\n",
                   static_cast<unsigned long long>(m_id));
    }
    m_in.consume(m_in.size());
    doRead();
  }

  void doWrite() {
    m_ws.text(true);
    m_ws.async_write(asio::buffer(m_out.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->finish();
        return;
      }
      self->m_out.pop_front();
      if (self->m_closing)
        self->doClose();
      else if (!self->m_out.empty())
        self->doWrite();
    });
  }

  void doClose() {
    m_ws.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {});
  }

  void finish() {
    if (m_finished) return;
    m_finished = true;
    m_open = false;
    {
      std::lock_guard lock(m_server.mutex);
      m_server.sessions.erase(m_id);
    }
    m_server.handler.wsClosed(m_id);
  }

  NetServer::Impl& m_server;
  uint64_t m_id;
  websocket::stream<beast::tcp_stream> m_ws;
  beast::flat_buffer m_in;
  std::deque<std::string> m_out;
  bool m_open = false, m_closing = false, m_finished = false;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(NetServer::Impl& server, tcp::socket&& socket) : m_server(server), m_stream(std::move(socket)) {}

  void run() { doRead(); }

 private:
  void doRead() {
    m_parser.emplace();
    m_parser->body_limit(NetServer::kMaxBody);
    m_parser->header_limit(16 * 1024);
    m_stream.expires_after(std::chrono::seconds(30));
    http::async_read(m_stream, m_buffer, *m_parser,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec == http::error::end_of_stream) {
      beast::error_code ignored;
      m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    if (ec) {
      if (ec == http::error::body_limit || ec == http::error::header_limit) {
        HttpResponse r;
        r.status = 413;
        r.body = "Request too large\n";
        m_keepAlive = false;
        write(std::move(r));
      }
      return;
    }
    auto req = m_parser->release();
    HttpRequest info = toRequest(req, m_stream.socket());
    m_keepAlive = req.keep_alive();
    m_version = req.version();

    if (websocket::is_upgrade(req)) {
      if (!m_server.handler.acceptWebSocket(info)) {
        HttpResponse r;
        r.status = 403;
        r.body = "Forbidden\n";
        m_keepAlive = false;
        write(std::move(r));
        return;
      }
      m_stream.expires_never();
      auto ws = std::make_shared<WsSession>(m_server, m_server.nextId++, m_stream.release_socket());
      ws->run(std::move(req), std::move(info));
      return;
    }

    auto executor = m_stream.get_executor();
    m_server.handler.httpRequest(std::move(info), [self = shared_from_this(), executor](HttpResponse r) {
      asio::post(executor, [self, r = std::move(r)]() mutable { self->write(std::move(r)); });
    });
  }

  void write(HttpResponse r) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(m_version);
    res->result(static_cast<http::status>(r.status));
    res->set(http::field::server, "tavrel-host");
    res->set(http::field::content_type, r.contentType);
    res->set(http::field::cache_control, "no-store");
    res->set("X-Content-Type-Options", "nosniff");
    res->set("X-Frame-Options", "DENY");
    for (auto& [name, value] : r.headers) res->set(name, value);
    if (!r.file.empty()) {
      std::ifstream in(r.file, std::ios::binary);
      if (!in) {
        res->result(http::status::not_found);
        res->set(http::field::content_type, "text/plain; charset=utf-8");
        res->body() = "Not found\n";
      } else {
        res->body().assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    } else {
      res->body() = std::move(r.body);
    }
    res->keep_alive(m_keepAlive);
    res->prepare_payload();
    http::async_write(m_stream, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (!self->m_keepAlive) {
        beast::error_code ignored;
        self->m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->doRead();
    });
  }

  NetServer::Impl& m_server;
  beast::tcp_stream m_stream;
  beast::flat_buffer m_buffer;
  std::optional<http::request_parser<http::string_body>> m_parser;
  bool m_keepAlive = false;
  unsigned m_version = 11;
};

}  // namespace

void NetServer::Impl::doAccept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) std::make_shared<HttpSession>(*this, std::move(socket))->run();
    doAccept();
  });
}

NetServer::NetServer(NetHandler& handler) : m_impl(std::make_unique<Impl>(handler)) {}

NetServer::~NetServer() { stop(); }

bool NetServer::start(const std::string& address, int port, std::string& error) {
  beast::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) {
    error = "not an IP address: " + address;
    return false;
  }
  tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  auto& a = m_impl->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + ec.message();
    return false;
  }
  m_impl->port = a.local_endpoint().port();
  m_impl->doAccept();
  m_impl->thread = std::thread([this] { m_impl->ioc.run(); });
  return true;
}

void NetServer::stop() {
  if (!m_impl || !m_impl->thread.joinable()) return;
  m_impl->ioc.stop();
  m_impl->thread.join();
}

int NetServer::port() const { return m_impl->port; }

void NetServer::send(uint64_t connection, std::string text) {
  std::shared_ptr<WsSession> s;
  {
    std::lock_guard lock(m_impl->mutex);
    auto it = m_impl->sessions.find(connection);
    if (it != m_impl->sessions.end()) s = it->second.lock();
  }
  if (!s) return;
  // All operations on one connection run on the network thread (a single thread).
  asio::post(m_impl->ioc, [s, text = std::move(text)]() mutable { s->queue(std::move(text)); });
}

void NetServer::sendAll(std::vector<std::pair<uint64_t, std::string>> batch) {
  std::vector<std::pair<std::shared_ptr<WsSession>, std::string>> items;
  items.reserve(batch.size());
  {
    std::lock_guard lock(m_impl->mutex);
    for (auto& [connection, text] : batch) {
      auto it = m_impl->sessions.find(connection);
      if (it == m_impl->sessions.end()) continue;
      if (auto s = it->second.lock()) items.emplace_back(std::move(s), std::move(text));
    }
  }
  if (items.empty()) return;
  asio::post(m_impl->ioc, [items = std::move(items)]() mutable {
    for (auto& [s, text] : items) s->queue(std::move(text));
  });
}

void NetServer::close(uint64_t connection) {
  std::shared_ptr<WsSession> s;
  {
    std::lock_guard lock(m_impl->mutex);
    auto it = m_impl->sessions.find(connection);
    if (it != m_impl->sessions.end()) s = it->second.lock();
  }
  if (s) asio::post(m_impl->ioc, [s] { s->closeNow(); });
}

}  // namespace tavrel::host
