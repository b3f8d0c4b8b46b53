// The network server: accepting, admitting and the calls of NetServer.h. The sessions of
// each stream are in NetPlain.cpp and NetTls.cpp.
#include "host/server/NetConnections.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/server/WebFiles.h"

namespace tavrel::host {

using namespace net;

namespace net {

// The caller owns the returned descriptor and must close it; -1 stands for a failed open as well
// as for anything but a regular file. With a fileRoot the whole decision is left to openBeneath,
// without one the path is opened as it stands.
int openFile(const HttpResponse& r) {
  if (!r.fileRoot.empty()) return openBeneath(r.fileRoot, r.file);
  int fd = ::open(r.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  struct stat st {};
  // Asked of the open descriptor and not of the path, so the answer holds for the very file that
  // will be read. A directory can be opened read-only too, so a successful open alone proves
  // nothing.
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// Copies each field out of the parser's message, so the result may outlive it. A header that the
// client did not send becomes an empty string.
HttpRequest toRequest(const http::request<http::string_body>& req, const std::string& peer) {
  HttpRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  r.host = std::string(req[http::field::host]);
  r.origin = std::string(req[http::field::origin]);
  r.cookie = std::string(req[http::field::cookie]);
  r.contentType = std::string(req[http::field::content_type]);
  r.body = req.body();
  r.peer = peer;
  return r;
}

}  // namespace net

// Keeps one accept pending: the handler starts the next one itself, at once after a connection or
// through acceptRetry after an error. A path that does neither ends the accepting for good.
void NetServer::Impl::doAccept() {
  acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors (or memory): accepting again at once would fail again at once and
      // spin. Wait, longer each time, until connections have gone.
      acceptDelay = std::clamp(acceptDelay * 2, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
      refusedLog("cannot accept connections (" + ec.message() + "); waiting before the next try");
      // The wait doubles from 0, which the clamp lifts to 10 ms, then runs 20, 40 and so on to
      // 640, and stays at 1000.
      acceptRetry.expires_after(acceptDelay);
      acceptRetry.async_wait([this](beast::error_code e) {
        if (!e) doAccept();
      });
      return;
    }
    // One success ends the series, so the next failure starts again at 10 ms.
    acceptDelay = std::chrono::milliseconds(0);
    // An empty slot means refused. Otherwise the slot is handed on with the connection, from the
    // HTTP session to the WebSocket session that may follow it.
    if (auto slot = admit(socket)) {
      // serveTls dereferences the context, so it may be called only when useTls has filled it.
      if (tls)
        serveTls(*this, std::move(socket), std::move(slot));
      else
        servePlain(*this, std::move(socket), std::move(slot));
    } else {
      // Closed unanswered: the cheapest refusal, and the descriptor is free again at once.
      refusedLog("refused a connection: too many open from its address or in all");
    }
    doAccept();
  });
}

// Ticks the open WebSockets at a quarter of the idle time, held between 50 ms and 1 s. The default
// of 30000 ms would give 7500 and is cut to 1000; an idle time of 400 ms gives 100.
void NetServer::Impl::sweep() {
  auto period = std::clamp<std::chrono::milliseconds>(limits.wsIdle / 4, std::chrono::milliseconds(50),
                                                      std::chrono::milliseconds(1000));
  sweepTimer.expires_after(period);
  sweepTimer.async_wait([this](beast::error_code ec) {
    if (ec) return;
    // These strong references keep each session alive until its tick is over; entries whose
    // session is already gone are skipped.
    std::vector<std::shared_ptr<WsBase>> all;
    {
      std::lock_guard lock(mutex);
      all.reserve(sessions.size());
      for (auto& [id, weak] : sessions)
        if (auto s = weak.lock()) all.push_back(std::move(s));
    }
    // Outside the lock: a tick may end its connection, which leaves the table.
    auto now = Clock::now();
    for (auto& s : all) s->tick(now);
    // Armed only after the ticks are done, so two sweeps cannot overlap however long one takes.
    sweep();
  });
}

NetServer::NetServer(NetHandler& handler, NetLimits limits) : m_impl(std::make_unique<Impl>(handler, limits)) {}

// The network thread uses *m_impl, so it has to be joined before the member is destroyed.
NetServer::~NetServer() { stop(); }

// Fills the optional context that doAccept tests for each connection. Each failure empties it
// again, so tls() answers false after a failed call.
bool NetServer::useTls(const TlsFiles& files, std::string& error) {
  auto& ctx = m_impl->tls.emplace(asio::ssl::context::tls_server);
  beast::error_code ec;
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                      asio::ssl::context::single_dh_use,
                  ec);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  // TLS 1.2 with a forward-secret key exchange and an AEAD cipher only (TLS 1.3's suites are
  // all of that kind): no RSA key exchange, no CBC with SHA-1.
  if (SSL_CTX_set_cipher_list(ctx.native_handle(), "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL") != 1) {
    error = "the TLS library offers none of the host's cipher suites";
    m_impl->tls.reset();
    return false;
  }
  // The order of the list above decides between ciphers both sides know, not the client's order.
  SSL_CTX_set_options(ctx.native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (!ec) ctx.use_certificate_chain_file(files.cert, ec);
  if (ec) {
    error = "cannot load the certificate " + files.cert + ": " + ec.message();
  } else if (ctx.use_private_key_file(files.key, asio::ssl::context::pem, ec); ec) {
    error = "cannot load the private key " + files.key + ": " + ec.message();
  } else if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    error = "the private key " + files.key + " does not belong to the certificate " + files.cert;
  } else {
    return true;
  }
  m_impl->tls.reset();
  return false;
}

bool NetServer::tls() const { return m_impl->tls.has_value(); }

const NetLimits& NetServer::limits() const { return m_impl->limits; }

// Settles everything that can fail on the calling thread and starts the network thread last. Only
// a literal address is taken; no name is looked up.
bool NetServer::start(const std::string& address, int port, std::string& error) {
  beast::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) {
    error = "not an IP address: " + address;
    return false;
  }
  // Connections are descriptors: take what the system grants and keep some for files.
  rlimit nofile{};
  // A process may raise its soft limit up to the hard one without privileges. The limit is read
  // again afterwards because the raise itself may be refused.
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
    if (nofile.rlim_cur < nofile.rlim_max) {
      nofile.rlim_cur = nofile.rlim_max;
      setrlimit(RLIMIT_NOFILE, &nofile);
      getrlimit(RLIMIT_NOFILE, &nofile);
    }
    // The reserve is subtracted only from a limit above twice its size; a smaller limit is halved.
    // The two rules meet at twice the reserve, and the unsigned subtraction cannot wrap. The
    // result only ever lowers maxConnections.
    if (nofile.rlim_cur != RLIM_INFINITY) {
      std::size_t usable = nofile.rlim_cur > 2 * kReservedDescriptors ? nofile.rlim_cur - kReservedDescriptors
                                                                       : nofile.rlim_cur / 2;
      m_impl->limits.maxConnections = std::min(m_impl->limits.maxConnections, usable);
    }
  }
  // The port must lie in 0..65535, as the cast keeps just the low 16 bits.
  tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  auto& a = m_impl->acceptor;
  a.open(ep.protocol(), ec);
  // Lets a restarted host bind while connections of its predecessor still linger in TIME_WAIT. It
  // has to be set between open and bind to count.
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + ec.message();
    return false;
  }
  // With port 0 the system picks a free one, so the real number is read back for port().
  m_impl->port = a.local_endpoint().port();
  // The accept and the sweep are queued before the thread exists: run() returns at once when it
  // finds no work.
  m_impl->doAccept();
  m_impl->sweep();
  m_impl->thread = std::thread([this] { m_impl->ioc.run(); });
  return true;
}

// Does nothing before a successful start or on a second call, as the thread is not joinable then.
// It must not be called on the network thread, for instance from a handler's callback, because
// that thread would wait for itself.
void NetServer::stop() {
  if (!m_impl || !m_impl->thread.joinable()) return;
  m_impl->ioc.stop();
  m_impl->thread.join();
}

int NetServer::port() const { return m_impl->port; }

// An unknown or already ended connection is no error: the text is dropped silently. The lock
// covers only the lookup, and the captured pointer keeps the session alive until the posted call
// has run.
void NetServer::send(uint64_t connection, std::string text, Kind kind) {
  std::shared_ptr<WsBase> s;
  {
    std::lock_guard lock(m_impl->mutex);
    auto it = m_impl->sessions.find(connection);
    if (it != m_impl->sessions.end()) s = it->second.lock();
  }
  if (!s) return;
  // All operations on one connection run on the network thread (a single thread).
  auto shared = std::make_shared<const std::string>(std::move(text));
  asio::post(m_impl->ioc, [s, shared = std::move(shared), kind]() mutable { s->queue(std::move(shared), kind); });
}

// Gives each string a buffer of its own, then takes the path of the other overload; sharing needs
// a caller that passes the same Text more than once.
void NetServer::sendAll(std::vector<std::pair<uint64_t, std::string>> batch, Kind kind) {
  std::vector<std::pair<uint64_t, Text>> shared;
  shared.reserve(batch.size());
  for (auto& [connection, text] : batch) shared.emplace_back(connection, std::make_shared<const std::string>(std::move(text)));
  sendAll(std::move(shared), kind);
}

// Takes the lock once and posts once for the whole batch. Entries keep their order, so two texts
// for one connection are queued as they stand in the batch; entries without a live session are
// left out.
void NetServer::sendAll(std::vector<std::pair<uint64_t, Text>> batch, Kind kind) {
  std::vector<std::pair<std::shared_ptr<WsBase>, Text>> items;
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
  asio::post(m_impl->ioc, [items = std::move(items), kind]() mutable {
    for (auto& [s, text] : items) s->queue(std::move(text), kind);
  });
}

// Returns before the connection is closed, since closeNow runs later on the network thread.
void NetServer::close(uint64_t connection) {
  std::shared_ptr<WsBase> s;
  {
    std::lock_guard lock(m_impl->mutex);
    auto it = m_impl->sessions.find(connection);
    if (it != m_impl->sessions.end()) s = it->second.lock();
  }
  if (s) asio::post(m_impl->ioc, [s] { s->closeNow(); });
}

// Text that is no address comes back unchanged and so counts as a client of its own.
std::string clientKey(const std::string& address) {
  beast::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec || !ip.is_v6()) return address;
  auto v6 = ip.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  // One network (a /64) is one client: its owner picks any of its addresses at will.
  auto bytes = v6.to_bytes();
  // Clears the lower 64 bits: "2001:db8:1:2::5" and "2001:db8:1:2::9" both end as
  // "2001:db8:1:2::/64". Building the address anew from its bytes also drops a scope id.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

// Nothing is resolved: any name other than "localhost" fails to parse and answers false.
bool loopbackAddress(const std::string& address) {
  if (address == "localhost") return true;
  beast::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  return !ec && ip.is_loopback();
}

}  // namespace tavrel::host
