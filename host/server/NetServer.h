// The host's HTTP and WebSocket server on its own thread. It only hands requests and
// messages to its handler and sends what it is given; nothing here touches a panel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tavrel::host {

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // raw request target, still percent-encoded
  std::string host, origin, cookie, contentType;
  std::string peer;  // the client as clientKey() names it: per-client limits count by it
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  // When set, the body is this file's content, streamed from disk. With fileRoot set, the
  // file must lie below that folder, every symbolic link on the way resolving inside it too;
  // anything else answers 404.
  std::string file;
  std::string fileRoot;
  std::vector<std::pair<std::string, std::string>> headers;
};

using HttpReply = std::function<void(HttpResponse)>;

// Called on the network thread. Every reply function may be called from any thread, once.
class NetHandler {
 public:
  virtual ~NetHandler() = default;
  virtual void httpRequest(HttpRequest request, HttpReply reply) = 0;
  // An upgrade request for /ws: answer false to refuse it with 403 (checked synchronously).
  virtual bool acceptWebSocket(const HttpRequest& request) = 0;
  virtual void wsOpen(uint64_t connection, const HttpRequest& request) = 0;
  virtual void wsMessage(uint64_t connection, std::string text) = 0;
  virtual void wsClosed(uint64_t connection) = 0;
};

// What one client may cost the server. The defaults suit a plant network with a few
// stations per address; a load test from one address raises perAddress.
struct NetLimits {
  // A WebSocket that sends nothing (not even a pong) for this long is closed; it is pinged
  // when half of it has passed.
  std::chrono::milliseconds wsIdle{30000};
  // Bytes queued to one connection; a client that reads slower than that is dropped.
  std::size_t maxQueuedBytes = 4 * 1024 * 1024;
  // Messages a second one WebSocket may send, and the burst it may save up. Beyond it the
  // server stops reading that connection for a while (the client's sends back up, no one
  // else waits).
  double inputRate = 100, inputBurst = 200;
  // HTTP requests a second on one connection, and their burst.
  double requestRate = 50, requestBurst = 100;
  // Open connections (HTTP and WebSocket) of one client address; 0: no limit.
  std::size_t perAddress = 32;
  // Open connections in all; lowered at start to what the descriptor limit allows.
  std::size_t maxConnections = 4096;
};

// Certificate chain and private key (PEM files) for HTTPS and WSS.
struct TlsFiles {
  std::string cert, key;
};

class NetServer {
 public:
  static constexpr std::size_t kMaxMessage = 16 * 1024;   // a WebSocket message from a client
  static constexpr std::size_t kMaxBody = 16 * 1024;      // an HTTP request body

  // How a message relates to the ones queued before it. A snapshot makes queued snapshots
  // and diffs that have not left yet superfluous: they are dropped, so a slow reader gets
  // the newest state instead of the whole history.
  enum class Kind { message, snapshot, diff };

  explicit NetServer(NetHandler& handler, NetLimits limits = {});
  ~NetServer();
  // Serves HTTPS and WSS instead of HTTP and WS; false with a reason when the files do not
  // load. Call before start().
  bool useTls(const TlsFiles& files, std::string& error);
  bool tls() const;
  // Binds and starts the network thread; false with a reason when the address is unusable.
  bool start(const std::string& address, int port, std::string& error);
  void stop();
  int port() const;
  const NetLimits& limits() const;

  // A message text that several connections' queues may hold at once, never changed.
  using Text = std::shared_ptr<const std::string>;

  // Thread-safe: queue a text message to a connection, or close it.
  void send(uint64_t connection, std::string text, Kind kind = Kind::message);
  // Thread-safe: several messages of one kind, each to its connection, in one hand-over to the
  // network thread; connections given the same text share its one buffer.
  void sendAll(std::vector<std::pair<uint64_t, std::string>> batch, Kind kind = Kind::message);
  void sendAll(std::vector<std::pair<uint64_t, Text>> batch, Kind kind = Kind::message);
  void close(uint64_t connection);

  struct Impl;  // the Beast side, in NetConnections.h for the network server's files only

 private:
  std::unique_ptr<Impl> m_impl;
};

// The client an address belongs to, as every per-client limit counts it: an IPv4 address as
// it is (also when mapped into IPv6), an IPv6 address by its /64 network ("2001:db8:1:2::/64").
std::string clientKey(const std::string& address);

// True for an address that only this computer reaches (127.0.0.0/8, ::1, "localhost").
bool loopbackAddress(const std::string& address);

}  // namespace tavrel::host
