// The HTTP sessions over TLS (their WebSockets are in NetTlsWebSocket.cpp), compiled beside
// the other sessions.
#include "host/server/NetConnections.h"

namespace tavrel::host::net {

void serveTls(NetServer::Impl& server, tcp::socket socket, std::shared_ptr<NetServer::Impl::Slot> slot) {
  Tls stream(std::move(socket), *server.tls);
  std::make_shared<HttpSession<Tls>>(server, std::move(stream), std::move(slot))->run();
}

}  // namespace tavrel::host::net
