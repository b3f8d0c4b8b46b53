// MQTT client of one machine, on its own thread (libmosquitto's loop driven by hand, so that
// confirmations time out on the same thread that sees the messages).
#include "host/io/MqttLink.h"

#include <mosquitto.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

namespace tavrel::io {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
const char* const kFields[kSetPointFields] = {"setPoint", "lowerTolerance", "upperTolerance", "p", "i", "d"};

void libraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

int64_t utcMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string fill(std::string t, const std::string& what, const std::string& with) {
  for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + with.size())) t.replace(at, what.size(), with);
  return t;
}

}  // namespace

bool parseLiveMessage(const std::string& payload, int maxFault, LiveValues& out, const MqttLayout& layout) {
  out = LiveValues{};
  json j = json::parse(payload, nullptr, false);
  if (!j.is_object()) {
    out.problem = reason("live-no-object");
    return false;
  }
  auto whole = [&](const char* ours, int16_t& v) {
    std::string k = layout.field(ours);
    if (!j.contains(k) || !j[k].is_number_integer()) return false;
    long long x = j[k].get<long long>();
    if (x < -32768 || x > 32767) return false;
    v = static_cast<int16_t>(x);
    return true;
  };
  auto number = [&](const char* ours, double& v) {
    std::string k = layout.field(ours);
    if (!j.contains(k)) return false;
    if (j[k].is_null()) v = std::nan("");
    else if (j[k].is_number()) v = j[k].get<double>();
    else return false;
    return true;
  };
  if (!whole("fault", out.fault) || !whole("state", out.state) || !number("actual", out.actual) ||
      !number("output", out.output)) {
    out.problem = reason("live-incomplete");
    return false;
  }
  if (out.state < 0 || out.state > 2) out.problem = reason("state-range", {{"value", std::to_string(out.state)}});
  else if (out.fault < 0 || out.fault > maxFault) out.problem = reason("fault-range", {{"value", std::to_string(out.fault)}});
  else if (!std::isfinite(out.actual)) out.problem = reason("actual-nan");
  else if (!std::isfinite(out.output)) out.problem = reason("output-nan");
  return out.problem.empty();
}

bool parseSetPointMessage(const std::string& payload, SetPointValues& out, const MqttLayout& layout) {
  json j = json::parse(payload, nullptr, false);
  if (!j.is_object()) return false;
  for (size_t i = 0; i < kSetPointFields; ++i) {
    std::string k = layout.field(kFields[i]);
    if (!j.contains(k) || !j[k].is_number()) return false;
    out[i] = j[k].get<double>();
    if (!std::isfinite(out[i])) return false;
  }
  return true;
}

std::optional<uint64_t> messageId(const std::string& payload, const MqttLayout& layout) {
  json j = json::parse(payload, nullptr, false);
  std::string k = layout.field("id");
  if (!j.is_object() || !j.contains(k) || !j[k].is_number_unsigned()) return std::nullopt;
  return j[k].get<uint64_t>();
}

std::optional<int64_t> messageDeadline(const std::string& payload, const MqttLayout& layout) {
  json j = json::parse(payload, nullptr, false);
  std::string k = layout.field("deadline");
  if (!j.is_object() || !j.contains(k) || !j[k].is_number_integer()) return std::nullopt;
  return j[k].get<int64_t>();
}

std::string setPointMessage(const SetPointValues& v, const MqttLayout& layout) {
  json j = json::object();
  for (size_t i = 0; i < kSetPointFields; ++i) j[layout.field(kFields[i])] = v[i];
  return j.dump();
}

std::string commandMessage(const SetPointValues& v, uint64_t id, int64_t deadlineUtcMs, const MqttLayout& layout) {
  json j = json::parse(setPointMessage(v, layout));
  j[layout.field("id")] = id;
  j[layout.field("deadline")] = deadlineUtcMs;
  return j.dump();
}

std::string zoneTopic(const std::string& tmpl, const std::string& prefix, int zone) {
  char two[8];
  std::snprintf(two, sizeof two, "%02d", zone);
  return fill(fill(fill(tmpl, "{prefix}", prefix), "{zone2}", two), "{zone}", std::to_string(zone));
}

std::string zoneFilter(const std::string& tmpl, const std::string& prefix) {
  return fill(fill(fill(tmpl, "{prefix}", prefix), "{zone2}", "+"), "{zone}", "+");
}

int zoneOfTopic(const std::string& tmpl, const std::string& prefix, const std::string& topic) {
  // Level by level: the zone's level must read exactly as the template writes zone numbers.
  std::string t = fill(tmpl, "{prefix}", prefix);
  size_t a = 0, b = 0;
  int zone = 0;
  while (true) {
    size_t ea = t.find('/', a), eb = topic.find('/', b);
    std::string lt = t.substr(a, ea == std::string::npos ? std::string::npos : ea - a);
    std::string lb = topic.substr(b, eb == std::string::npos ? std::string::npos : eb - b);
    if (lt == "{zone}" || lt == "{zone2}") {
      if (lb.empty() || lb.size() > 2 || lb.find_first_not_of("0123456789") != std::string::npos) return 0;
      int z = std::stoi(lb);
      if (z < 1 || z > 24 || lb != zoneTopic(lt, "", z)) return 0;
      zone = z;
    } else if (lt != lb) {
      return 0;
    }
    if ((ea == std::string::npos) != (eb == std::string::npos)) return 0;
    if (ea == std::string::npos) return zone;
    a = ea + 1, b = eb + 1;
  }
}

MqttLink::MqttLink(MqttSettings settings, int zones, int maxFault)
    : m_s(std::move(settings)), m_zones(zones), m_maxFault(maxFault) {
  m_zonesNow.resize(static_cast<size_t>(m_zones));
  m_liveAt.resize(static_cast<size_t>(m_zones));
  // Ids grow across restarts of the host, so a controller never sees one twice.
  m_nextId = static_cast<uint64_t>(utcMs()) * 1000;
}

MqttLink::~MqttLink() { stop(); }

void MqttLink::start(Events events) {
  libraryInit();
  m_events = std::move(events);
  m_thread = std::thread([this] { run(); });
}

void MqttLink::stop() {
  {
    std::lock_guard lock(m_mutex);
    m_stop = true;
  }
  if (m_thread.joinable()) m_thread.join();
}

void MqttLink::submit(WriteBatch batch) {
  std::lock_guard lock(m_mutex);
  if (m_batches.size() >= kMaxBatches) {
    // The link thread is far behind: nothing of this accept is sent.
    for (const ZoneWrite& z : batch.zones)
      if (m_events.written) m_events.written({batch.id, z.zone, Outcome::Refused, reason("too-many-writes"), std::nullopt});
    return;
  }
  m_batches.push_back(std::move(batch));
}

void MqttLink::deliver(bool now) {
  m_dirty = true;
  if (!now && Clock::now() - m_handedAt < std::chrono::milliseconds(kHandOverMs)) return;
  Reading r;
  r.connected = m_brokerUp && !m_controllerOffline;
  if (!m_brokerUp) r.reason = m_reason;
  else if (m_controllerOffline) r.reason = reason("controller-offline");
  if (r.connected) r.zones = m_zonesNow;
  m_dirty = false;
  if (m_last && *m_last == r) return;
  m_handedAt = Clock::now();
  m_last = r;
  if (m_events.reading) m_events.reading(std::move(r));
}

void MqttLink::report(const Pending& p, int zone, Outcome o, const Reason& why) {
  if (m_events.written) m_events.written({p.batch, zone, o, why, m_zonesNow[static_cast<size_t>(zone - 1)].setPoints});
}

void MqttLink::withdraw(int zone) {
  if (!m_s.commandRetain || !m_brokerUp) return;
  std::string topic = zoneTopic(m_s.layout.command, m_s.prefix, zone);
  mosquitto_publish(m_mosq, nullptr, topic.c_str(), 0, nullptr, 1, true);
}

// The host stops waiting: the command is withdrawn; if it may already be with the controller
// it is unconfirmed and watched, otherwise it never left and is refused.
void MqttLink::giveUp(int zone, Pending& p, const Reason& why) {
  m_stats.add(LinkStats::NotConfirmed);
  withdraw(zone);
  p.withdrawn = true;
  report(p, zone, Outcome::Unconfirmed, why);
}

void MqttLink::evidence(Clock::time_point at) {
  // A message the controller published after a command's deadline comes after its handling
  // of the command: the zone's state is final now.
  for (auto it = m_pending.begin(); it != m_pending.end();) {
    Pending& p = it->second;
    if (p.withdrawn && at > p.deadline + std::chrono::milliseconds(500)) {
      report(p, it->first, Outcome::Failed, reason("past-deadline"));
      it = m_pending.erase(it);
    } else {
      ++it;
    }
  }
}

// What went wrong, saying which: a name that does not resolve, TLS with OpenSSL's reason, a
// refused or unreachable address, or the library's own words.
Reason MqttLink::trouble(bool connecting, int rc, int err) const {
  std::string where = m_s.host + ":" + std::to_string(m_s.port);
  if (rc == MOSQ_ERR_EAI) return reason("name-unresolved", {{"host", m_s.host}});
  // A failed handshake may come back as a protocol error; OpenSSL's log line says it was TLS.
  if (rc == MOSQ_ERR_TLS || (!m_tlsError.empty() && !m_s.caFile.empty()))
    return reason("tls", {{"where", where}, {"detail", m_tlsError}});
  if (connecting && rc == MOSQ_ERR_ERRNO) return connectReason(err, where);
  std::string detail = rc == MOSQ_ERR_ERRNO ? std::strerror(err) : mosquitto_strerror(rc);
  if (connecting) return reason("broker-unreachable", {{"where", where}, {"detail", detail}});
  return reason("broker-lost", {{"detail", detail}});
}

void MqttLink::failed(Reason why) {
  m_stats.error(why);
  m_reason = std::move(why);
}

void MqttLink::onConnect(int rc) {
  if (rc != 0) {
    // 4 and 5 are the answers to a wrong login (MQTT 3.1.1 brokers differ in which they send).
    if ((rc == 4 || rc == 5) && !m_s.user.empty())
      failed(reason("login-wrong", {{"user", m_s.user}}));
    else if (rc == 5)
      failed(reason("login-needed"));
    else
      failed(reason("broker-refused", {{"rc", std::to_string(rc)}, {"detail", mosquitto_connack_string(rc)}}));
    m_refused = true;
    return;
  }
  m_refused = false;
  m_tlsError.clear();
  m_brokerUp = true;
  m_controllerOffline = false;
  for (auto& z : m_zonesNow) z = ZoneReading{};  // only what arrives from now on is live
  const std::string& p = m_s.prefix;
  const MqttLayout& l = m_s.layout;
  mosquitto_subscribe(m_mosq, nullptr, zoneFilter(l.live, p).c_str(), 0);
  mosquitto_subscribe(m_mosq, nullptr, zoneFilter(l.state, p).c_str(), 1);
  mosquitto_subscribe(m_mosq, nullptr, zoneFilter(l.status, p).c_str(), 1);
  // Hosts before this one left their retained presence under ids of their own.
  if (!m_s.clientIdGiven) mosquitto_subscribe(m_mosq, nullptr, (p + "/host/+").c_str(), 1);
  std::string me = p + "/host/" + m_s.clientId;
  mosquitto_publish(m_mosq, nullptr, me.c_str(), 6, "online", 1, true);
  // Commands that may have waited in the broker while the host was away go.
  for (auto& [zone, pending] : m_pending)
    if (pending.withdrawn) withdraw(zone);
  deliver(true);
}

void MqttLink::onDisconnect(int rc) {
  m_brokerUp = false;
  if (!m_refused) {
    if (rc == 0) m_reason = reason("disconnected");
    else failed(reason("broker-lost"));
  }
  // Published commands may be with the broker or the controller: unconfirmed, withdrawn on
  // the next connect.
  for (auto& [zone, p] : m_pending)
    if (!p.withdrawn) {
      p.withdrawn = true;
      m_stats.add(LinkStats::NotConfirmed);
      report(p, zone, Outcome::Unconfirmed, reason("broker-lost-unconfirmed"));
    }
  deliver(true);
}

void MqttLink::onMessage(const mosquitto_message* m) {
  std::string topic = m->topic ? m->topic : "";
  std::string payload(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
  const std::string& p = m_s.prefix;
  const MqttLayout& l = m_s.layout;
  auto now = Clock::now();
  if (!m->retain && topic.rfind(p + "/host/", 0) != 0) {
    m_stats.add(LinkStats::Messages, now);
    m_stats.good();
  }
  if (topic == fill(l.status, "{prefix}", p)) {
    m_controllerOffline = payload == "offline";
    if (m_controllerOffline) {
      for (auto& z : m_zonesNow) z = ZoneReading{};
      for (auto& [zone, pd] : m_pending)
        if (!pd.withdrawn) giveUp(zone, pd, reason("offline-unconfirmed"));
    }
    deliver(true);
    return;
  }
  if (!m_s.clientIdGiven && topic.rfind(p + "/host/", 0) == 0) {
    // A retained "offline" of an earlier run of this host (its default id with another pid).
    std::string id = topic.substr(p.size() + 6);
    std::string mine = "tavrel-host-" + m_s.clientId.substr(12, m_s.clientId.rfind('-') - 12) + "-";
    if (m->retain && payload == "offline" && id != m_s.clientId && id.rfind(mine, 0) == 0 &&
        id.size() > mine.size() && id.find_first_not_of("0123456789", mine.size()) == std::string::npos)
      mosquitto_publish(m_mosq, nullptr, topic.c_str(), 0, nullptr, 1, true);
    return;
  }
  if (int zone = zoneOfTopic(l.live, p, topic); zone >= 1) {
    if (zone > m_zones) return;
    ZoneReading& z = m_zonesNow[static_cast<size_t>(zone - 1)];
    bool ok = parseLiveMessage(payload, m_maxFault, z.live, l);
    // A retained live message is as old as the broker kept it: never live.
    z.quality = !ok ? Quality::Invalid : m->retain ? Quality::Stale : Quality::Live;
    if (!ok) m_stats.error(because("zone-data", z.live.problem, {{"zone", std::to_string(zone)}}));
    m_liveAt[static_cast<size_t>(zone - 1)] = now;
    if (!m->retain) evidence(now);
    deliver();
    return;
  }
  int zone = zoneOfTopic(l.state, p, topic);
  if (zone < 1 || zone > m_zones) return;
  ZoneReading& z = m_zonesNow[static_cast<size_t>(zone - 1)];
  SetPointValues v{};
  if (!parseSetPointMessage(payload, v, l)) return;
  z.setPoints = v;
  auto it = m_pending.find(zone);
  if (it != m_pending.end()) {
    Pending& pd = it->second;
    auto id = messageId(payload, l);
    if (sameSetPoints(pd.values, v)) {
      if (!pd.withdrawn) {
        withdraw(zone);  // taken: nothing is left to apply again later
        m_stats.add(LinkStats::Confirmed, now);
        m_stats.roundTrip(std::chrono::duration<double, std::milli>(now - pd.sentAt).count());
      }
      report(pd, zone, pd.withdrawn ? Outcome::AppliedLate : Outcome::Confirmed, {});
      m_pending.erase(it);
    } else if (pd.withdrawn && id && *id == pd.id) {
      // The controller says it handled this very command and holds other values.
      report(pd, zone, Outcome::Failed, reason("not-taken"));
      m_pending.erase(it);
    }
  }
  if (!m->retain) evidence(now);
  deliver();
}

void MqttLink::send(const WriteBatch& b) {
  for (const ZoneWrite& z : b.zones) {
    Pending pd;
    pd.batch = b.id;
    pd.values = z.values;
    if (!m_brokerUp || m_controllerOffline || z.zone < 1 || z.zone > m_zones) {
      report(pd, z.zone < 1 || z.zone > m_zones ? 1 : z.zone, Outcome::Refused,
             reason(z.zone < 1 || z.zone > m_zones ? "zone-not-mapped" : "no-connection"));
      continue;
    }
    pd.id = ++m_nextId;
    int64_t deadline = utcMs() + m_s.confirmMs;
    std::string topic = zoneTopic(m_s.layout.command, m_s.prefix, z.zone);
    std::string body = commandMessage(z.values, pd.id, deadline, m_s.layout);
    int prc = mosquitto_publish(m_mosq, nullptr, topic.c_str(), static_cast<int>(body.size()), body.data(), m_s.commandQos,
                                m_s.commandRetain);
    if (prc != MOSQ_ERR_SUCCESS) {
      report(pd, z.zone, Outcome::Refused, reason("publish-failed", {{"detail", mosquitto_strerror(prc)}}));
      continue;
    }
    m_stats.add(LinkStats::Commands);
    pd.sentAt = Clock::now();
    pd.giveUp = pd.sentAt + std::chrono::milliseconds(m_s.confirmMs);
    pd.deadline = pd.giveUp;
    // A newer command replaces the older one on the topic: the older one's fate is the host's
    // to tell (it was told replaced).
    m_pending[z.zone] = pd;
  }
}

void MqttLink::run() {
  m_mosq = mosquitto_new(m_s.clientId.c_str(), true, this);
  if (!m_mosq) {
    failed(reason("mqtt-client"));
    deliver(true);
    return;
  }
  mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(m_mosq, [](mosquitto*, void* self, int rc) { static_cast<MqttLink*>(self)->onConnect(rc); });
  mosquitto_disconnect_callback_set(m_mosq,
                                    [](mosquitto*, void* self, int rc) { static_cast<MqttLink*>(self)->onDisconnect(rc); });
  mosquitto_message_callback_set(m_mosq, [](mosquitto*, void* self, const mosquitto_message* m) {
    static_cast<MqttLink*>(self)->onMessage(m);
  });
  if (!m_s.user.empty())
    mosquitto_username_pw_set(m_mosq, m_s.user.c_str(), m_s.password.empty() ? nullptr : m_s.password.c_str());
  if (!m_s.caFile.empty())
    mosquitto_tls_set(m_mosq, m_s.caFile.c_str(), nullptr, m_s.certFile.empty() ? nullptr : m_s.certFile.c_str(),
                      m_s.keyFile.empty() ? nullptr : m_s.keyFile.c_str(), nullptr);
  // The library tells OpenSSL's reason for a failed handshake only in its log.
  mosquitto_log_callback_set(m_mosq, [](mosquitto*, void* self, int, const char* line) {
    static constexpr const char* kMark = "OpenSSL Error[0]: ";
    if (line && std::strncmp(line, kMark, std::strlen(kMark)) == 0) {
      std::string e = line + std::strlen(kMark);
      if (auto colons = e.rfind("::"); colons != std::string::npos) e = e.substr(colons + 2);
      else if (auto colon = e.rfind(':'); colon != std::string::npos) e = e.substr(colon + 1);
      static_cast<MqttLink*>(self)->m_tlsError = e;
    }
  });
  std::string me = m_s.prefix + "/host/" + m_s.clientId;
  mosquitto_will_set(m_mosq, me.c_str(), 7, "offline", 1, true);

  auto backoff = std::chrono::milliseconds(1000);
  bool connecting = true;
  int rc = mosquitto_connect(m_mosq, m_s.host.c_str(), m_s.port, m_s.keepAlive);
  if (rc != MOSQ_ERR_SUCCESS) {
    failed(trouble(true, rc, errno));
    connecting = false;
  }
  deliver(true);
  auto retryAt = Clock::now() + backoff;
  const auto maxAge = std::chrono::milliseconds(m_s.maxAge());
  while (true) {
    std::deque<WriteBatch> batches;
    {
      std::lock_guard lock(m_mutex);
      if (m_stop) break;
      batches.swap(m_batches);
    }
    for (const WriteBatch& b : batches) send(b);
    auto now = Clock::now();
    for (auto& [zone, p] : m_pending)
      if (!p.withdrawn && now >= p.giveUp) {
        m_stats.error(reason("not-confirmed", {{"zone", std::to_string(zone)}}));
        giveUp(zone, p, reason("unconfirmed-in-time"));
      }
    // A controller that stays connected but falls silent: its values age into stale.
    for (size_t i = 0; i < m_zonesNow.size(); ++i)
      if (m_zonesNow[i].quality == Quality::Live && now - m_liveAt[i] > maxAge) {
        m_zonesNow[i].quality = Quality::Stale;
        m_dirty = true;
      }
    if (m_dirty) deliver();
    if (connecting) {
      // Many messages at once are read in one go; the loop never waits past the next hand-over.
      rc = mosquitto_loop(m_mosq, m_dirty ? 10 : 50, 1);
      if (rc != MOSQ_ERR_SUCCESS) {
        int err = errno;
        if (m_brokerUp) onDisconnect(rc);
        if (!m_refused) failed(trouble(false, rc, err));
        m_refused = false;
        deliver(true);
        connecting = false;
        retryAt = Clock::now() + backoff;
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (Clock::now() >= retryAt) {
        m_tlsError.clear();
        rc = mosquitto_reconnect(m_mosq);
        if (rc == MOSQ_ERR_SUCCESS) {
          connecting = true;
          backoff = std::chrono::milliseconds(1000);
        } else {
          failed(trouble(true, rc, errno));
          deliver(true);
          backoff = std::min(backoff * 2, std::chrono::milliseconds(30000));
          retryAt = Clock::now() + backoff;
        }
      }
    }
  }
  if (m_brokerUp) {
    // A host that leaves on purpose says so (the will covers the other case), and takes
    // back what it gave up on.
    for (auto& [zone, p] : m_pending) withdraw(zone);
    mosquitto_publish(m_mosq, nullptr, me.c_str(), 7, "offline", 1, true);
    mosquitto_loop(m_mosq, 50, 1);
    mosquitto_disconnect(m_mosq);
    mosquitto_loop(m_mosq, 50, 1);
  }
  mosquitto_destroy(m_mosq);
  m_mosq = nullptr;
}

}  // namespace tavrel::io
