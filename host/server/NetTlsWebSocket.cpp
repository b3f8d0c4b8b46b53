// The WebSocket sessions over TLS, compiled beside the HTTP sessions that hand them over.
#include "host/server/NetConnections.h"

namespace tavrel::host::net {

void serveWebSocket(NetServer::Impl& server, Tls&& stream, std::shared_ptr<NetServer::Impl::Slot> slot,
                    http::request<http::string_body> req, HttpRequest info) {
  auto ws = std::make_shared<WsSession<Tls>>(server, server.nextId++, std::move(stream), std::move(slot));
  ws->run(std::move(req), std::move(info));
}

}  // namespace tavrel::host::net
