// Publishing: what a session's browsers see of its panel. A snapshot (the whole surface) when
// a browser connects or the panel is rebuilt, a delta of the properties marked changed after
// every dispatched message, and messages broadcast to every station.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/auth/Audit.h"
#include "host/core/HostOptions.h"
#include "host/core/HostServices.h"
#include "host/session/ControlTexts.h"
#include "host/session/Outbox.h"
#include "host/session/Registry.h"
#include "host/session/Session.h"
#include "platform/controls/Control.h"

namespace tavrel::host {

class Publisher {
 public:
  using json = nlohmann::json;

  Publisher(Outbox& out, HostServices& services, AuditLog& audit, CurrentSession& current, const HostOptions& options)
      : m_out(out), m_services(services), m_audit(audit), m_current(current), m_options(options) {}

  // To every connection of one session, or of all.
  void sendTo(const Session& s, const json& msg);
  // A message already written as text (made off the UI thread).
  void sendTo(const Session& s, std::string text);
  void broadcast(const SessionMap& sessions, const json& msg);
  // A beat to each tab that was sent nothing for `quiet`.
  void heartbeat(const SessionMap& sessions, std::chrono::milliseconds quiet);
  // To the service stations (access level 5) only.
  void toService(const SessionMap& sessions, const json& msg);

  // The whole panel of a session, to all its connections or to one.
  void sendSnapshot(Session& s, std::optional<uint64_t> only = std::nullopt);
  // A new panel of the session: its marks make it send at the next flush.
  void watch(Session& s);
  // Each panel that marked something sends what changed since the last flush, then forgets
  // the marks; panels with nothing marked cost nothing.
  void flush(Registry& sessions);
  // Called by flush for a panel whose timer was switched or given another interval.
  std::function<void(Session&)> onTimerChanged;

  // What the client shows of a tab's session (user, level, language, machine, its tab key),
  // and of a login before any tab connected.
  json sessionInfo(const Session& s) const;
  json loginInfo(const Login& l) const;
  // The snapshot's text; when it goes to all the session's browsers (`all`), they are then
  // taken to show all of it.
  std::string snapshot(Session& s, bool all);

  static std::string dump(const json& j);
  // What a station below the service level sees of a text that may name files: every
  // absolute path cut to its last component, so that no one learns the installation's layout.
  static std::string withoutPaths(const std::string& text);

 private:
  // The control's delta for the session's browsers (what differs from what they were last
  // sent of it), "{}" for none; notes that they are sent the control as it is now.
  std::string delta(Session& s, vb::Control& c, const std::string* lang, bool* own = nullptr);
  void shown(Session& s, const vb::Control& c);
  static const StatePool::Node* shownOf(const Session& s, const vb::Control& c);

  // A delta message as what it is made of: per control sent, the state its browsers were last
  // sent and the state it shows now (both held by the texts while a flush lasts), the
  // language, and the pending change told (-1: not told).
  struct MessageKey {
    struct Part {
      uint16_t number;
      const StatePool::Node* from;
      const StatePool::Node* to;
      bool operator==(const Part&) const = default;
    };
    const std::string* lang = nullptr;
    std::vector<Part> parts;
    int pending = -1;
    bool operator==(const MessageKey&) const = default;
    struct Hash {
      size_t operator()(const MessageKey& k) const;
    };
  };
  bool messageKey(Session& s, const std::string* lang, MessageKey& key);

  Outbox& m_out;
  HostServices& m_services;
  AuditLog& m_audit;
  CurrentSession& m_current;
  const HostOptions& m_options;
  std::vector<uint64_t> m_marked;  // sessions whose panels marked controls since the last flush
  Session::Clock::time_point m_nextBeats{};  // no beat is due before this
  ControlTexts m_texts;
  std::unordered_map<MessageKey, Outbox::Text, MessageKey::Hash> m_messages;  // this flush's
};

}  // namespace tavrel::host
