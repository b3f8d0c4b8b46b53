// The host's HTTP and WebSocket server on its own thread. It only hands requests and
// messages to its handler and sends what it is given; nothing here touches a panel.
#pragma once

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
  std::string host, origin, cookie, contentType, peer;
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::string file;  // when set, the body is this file's content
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

class NetServer {
 public:
  static constexpr std::size_t kMaxMessage = 16 * 1024;   // a WebSocket message from a client
  static constexpr std::size_t kMaxBody = 16 * 1024;      // an HTTP request body

  explicit NetServer(NetHandler& handler);
  ~NetServer();
  // Binds and starts the network thread; false with a reason when the address is unusable.
  bool start(const std::string& address, int port, std::string& error);
  void stop();
  int port() const;

  // Thread-safe: queue a text message to a connection, or close it.
  void send(uint64_t connection, std::string text);
  // Thread-safe: several messages, each to its connection, in one hand-over to the network thread.
  void sendAll(std::vector<std::pair<uint64_t, std::string>> batch);
  void close(uint64_t connection);

  struct Impl;  // the Beast side, in NetServer.cpp only

 private:
  std::unique_ptr<Impl> m_impl;
};

}  // namespace tavrel::host
