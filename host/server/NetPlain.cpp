// The HTTP and WebSocket sessions over plain TCP, compiled beside those over TLS.
#include "host/server/NetConnections.h"

namespace tavrel::host::net {

void servePlain(NetServer::Impl& server, tcp::socket socket, std::shared_ptr<NetServer::Impl::Slot> slot) {
  std::make_shared<HttpSession<Plain>>(server, Plain(std::move(socket)), std::move(slot))->run();
}

void serveWebSocket(NetServer::Impl& server, Plain&& stream, std::shared_ptr<NetServer::Impl::Slot> slot,
                    http::request<http::string_body> req, HttpRequest info) {
  auto ws = std::make_shared<WsSession<Plain>>(server, server.nextId++, std::move(stream), std::move(slot));
  ws->run(std::move(req), std::move(info));
}

}  // namespace tavrel::host::net
