// What the session layer hands to the network side: text for a connection, a closed
// connection, and the answers to the HTTP calls it serves. The routing layer implements it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrel::host {

class Outbox {
 public:
  virtual ~Outbox() = default;
  // Thread-safe: queue a text message to a WebSocket connection, or close it.
  virtual void send(uint64_t connection, std::string text) = 0;
  // A whole snapshot: it makes every snapshot and delta still queued for that connection
  // needless, so the network side may drop them (a slow browser gets the newest state once).
  virtual void sendSnapshot(uint64_t connection, std::string text) { send(connection, std::move(text)); }
  virtual void close(uint64_t connection) = 0;
  // Several messages handed over at once (a flush, a heartbeat): one wake-up of the network
  // side instead of one per message. Connections sent the same message share one immutable
  // text (the stations watching one page get the same delta). By default one by one.
  using Text = std::shared_ptr<const std::string>;
  using Batch = std::vector<std::pair<uint64_t, Text>>;
  virtual void sendAll(Batch batch) {
    for (auto& [connection, text] : batch) send(connection, *text);
  }
  // A flush's deltas: a snapshot sent after them makes those still queued needless, like
  // the snapshots before it.
  virtual void sendDeltas(Batch batch) { sendAll(std::move(batch)); }
};

// The answer to a session call that came over HTTP (session, login, logout).
struct Answer {
  int status = 200;
  nlohmann::json body = nlohmann::json::object();
  std::string cookieToken;  // when set, the browser gets this session token as its cookie
};
using AnswerFn = std::function<void(Answer)>;

}  // namespace tavrel::host
