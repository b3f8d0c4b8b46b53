// MQTT client of one machine, on its own thread (libmosquitto's loop driven by hand, so that
// confirmations time out on the same thread that sees the messages).
#include "host/io/MqttLink.h"

#include <mosquitto.h>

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

}  // namespace

bool parseLiveMessage(const std::string& payload, int maxFault, LiveValues& out) {
  out = LiveValues{};
  json j = json::parse(payload, nullptr, false);
  if (!j.is_object()) {
    out.problem = "live message is no JSON object";
    return false;
  }
  auto whole = [&](const char* k, int16_t& v) {
    if (!j.contains(k) || !j[k].is_number_integer()) return false;
    long long x = j[k].get<long long>();
    if (x < -32768 || x > 32767) return false;
    v = static_cast<int16_t>(x);
    return true;
  };
  auto number = [&](const char* k, double& v) {
    if (!j.contains(k)) return false;
    if (j[k].is_null()) v = std::nan("");
    else if (j[k].is_number()) v = j[k].get<double>();
    else return false;
    return true;
  };
  if (!whole("fault", out.fault) || !whole("state", out.state) || !number("actual", out.actual) ||
      !number("output", out.output)) {
    out.problem = "live message lacks fault, state, actual or output";
    return false;
  }
  if (out.state < 0 || out.state > 2) out.problem = "state " + std::to_string(out.state) + " out of range";
  else if (out.fault < 0 || out.fault > maxFault) out.problem = "fault number " + std::to_string(out.fault) + " out of range";
  else if (!std::isfinite(out.actual)) out.problem = "actual value is not a number";
  else if (!std::isfinite(out.output)) out.problem = "output is not a number";
  return out.problem.empty();
}

bool parseSetPointMessage(const std::string& payload, SetPointValues& out) {
  json j = json::parse(payload, nullptr, false);
  if (!j.is_object()) return false;
  for (size_t i = 0; i < kSetPointFields; ++i) {
    if (!j.contains(kFields[i]) || !j[kFields[i]].is_number()) return false;
    out[i] = j[kFields[i]].get<double>();
    if (!std::isfinite(out[i])) return false;
  }
  return true;
}

std::string setPointMessage(const SetPointValues& v) {
  json j = json::object();
  for (size_t i = 0; i < kSetPointFields; ++i) j[kFields[i]] = v[i];
  return j.dump();
}

MqttLink::MqttLink(MqttSettings settings, int zones, int maxFault)
    : m_s(std::move(settings)), m_zones(zones), m_maxFault(maxFault) {
  m_zonesNow.resize(static_cast<size_t>(m_zones));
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
  m_batches.push_back(std::move(batch));
}

void MqttLink::deliver() {
  Reading r;
  r.connected = m_brokerUp && !m_controllerOffline;
  if (!m_brokerUp) r.reason = m_reason;
  else if (m_controllerOffline) r.reason = "the controller is offline";
  if (r.connected) r.zones = m_zonesNow;
  if (m_last && *m_last == r) return;
  m_last = r;
  if (m_events.reading) m_events.reading(std::move(r));
}

void MqttLink::failPending(const std::string& why) {
  for (auto& [zone, p] : m_pending)
    if (m_events.written) m_events.written({p.batch, zone, false, why, std::nullopt});
  m_pending.clear();
}

void MqttLink::onConnect(int rc) {
  if (rc != 0) {
    m_reason = std::string("broker refused the connection: ") + mosquitto_connack_string(rc);
    return;
  }
  m_brokerUp = true;
  m_controllerOffline = false;
  for (auto& z : m_zonesNow) z = ZoneReading{};  // only what arrives from now on is live
  const std::string& p = m_s.prefix;
  mosquitto_subscribe(m_mosq, nullptr, (p + "/zone/+/live").c_str(), 1);
  mosquitto_subscribe(m_mosq, nullptr, (p + "/zone/+/state").c_str(), 1);
  mosquitto_subscribe(m_mosq, nullptr, (p + "/status").c_str(), 1);
  std::string me = p + "/host/" + m_s.clientId;
  mosquitto_publish(m_mosq, nullptr, me.c_str(), 6, "online", 1, true);
  deliver();
}

void MqttLink::onDisconnect(int rc) {
  m_brokerUp = false;
  m_reason = rc == 0 ? "disconnected" : "connection to the broker lost";
  failPending("no connection");
  deliver();
}

void MqttLink::onMessage(const mosquitto_message* m) {
  std::string topic = m->topic ? m->topic : "";
  std::string payload(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
  const std::string& p = m_s.prefix;
  if (topic == p + "/status") {
    m_controllerOffline = payload == "offline";
    if (m_controllerOffline) {
      for (auto& z : m_zonesNow) z = ZoneReading{};
      failPending("the controller is offline");
    }
    deliver();
    return;
  }
  std::string zonePrefix = p + "/zone/";
  if (topic.rfind(zonePrefix, 0) != 0) return;
  std::string rest = topic.substr(zonePrefix.size());
  auto slash = rest.find('/');
  if (slash == std::string::npos || slash == 0 || slash > 2) return;
  int zone = 0;
  for (size_t i = 0; i < slash; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return;
    zone = zone * 10 + (rest[i] - '0');
  }
  if (zone < 1 || zone > m_zones) return;
  std::string kind = rest.substr(slash + 1);
  ZoneReading& z = m_zonesNow[static_cast<size_t>(zone - 1)];
  if (kind == "live") {
    z.present = true;
    parseLiveMessage(payload, m_maxFault, z.live);
  } else if (kind == "state") {
    SetPointValues v{};
    if (!parseSetPointMessage(payload, v)) return;
    z.setPoints = v;
    auto it = m_pending.find(zone);
    if (it != m_pending.end()) {
      bool same = true;
      for (size_t i = 0; i < kSetPointFields; ++i) same &= std::fabs(v[i] - it->second.values[i]) <= 1e-9;
      if (same) {
        if (m_events.written) m_events.written({it->second.batch, zone, true, {}, v});
        m_pending.erase(it);
      }
    }
  } else {
    return;
  }
  deliver();
}

void MqttLink::run() {
  m_mosq = mosquitto_new(m_s.clientId.c_str(), true, this);
  if (!m_mosq) {
    m_reason = "cannot create an MQTT client";
    deliver();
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
  if (!m_s.caFile.empty()) mosquitto_tls_set(m_mosq, m_s.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
  std::string me = m_s.prefix + "/host/" + m_s.clientId;
  mosquitto_will_set(m_mosq, me.c_str(), 7, "offline", 1, true);

  auto backoff = std::chrono::milliseconds(1000);
  bool connecting = true;
  int rc = mosquitto_connect(m_mosq, m_s.host.c_str(), m_s.port, m_s.keepAlive);
  if (rc != MOSQ_ERR_SUCCESS) {
    m_reason = std::string("cannot reach the broker: ") + mosquitto_strerror(rc);
    connecting = false;
  }
  deliver();
  auto retryAt = Clock::now() + backoff;
  while (true) {
    std::deque<WriteBatch> batches;
    {
      std::lock_guard lock(m_mutex);
      if (m_stop) break;
      batches.swap(m_batches);
    }
    for (const WriteBatch& b : batches) {
      for (const ZoneWrite& z : b.zones) {
        if (!m_brokerUp || m_controllerOffline) {
          if (m_events.written) m_events.written({b.id, z.zone, false, "no connection", std::nullopt});
          continue;
        }
        std::string topic = m_s.prefix + "/zone/" + std::to_string(z.zone) + "/command";
        std::string body = setPointMessage(z.values);
        int prc = mosquitto_publish(m_mosq, nullptr, topic.c_str(), static_cast<int>(body.size()), body.data(), 1, true);
        if (prc != MOSQ_ERR_SUCCESS) {
          if (m_events.written)
            m_events.written({b.id, z.zone, false, std::string("publish failed: ") + mosquitto_strerror(prc), std::nullopt});
          continue;
        }
        if (auto old = m_pending.find(z.zone); old != m_pending.end() && m_events.written)
          m_events.written({old->second.batch, z.zone, false, "replaced by a newer command", std::nullopt});
        m_pending[z.zone] = {b.id, z.values, Clock::now() + std::chrono::milliseconds(m_s.confirmMs)};
      }
    }
    auto now = Clock::now();
    for (auto it = m_pending.begin(); it != m_pending.end();) {
      if (now >= it->second.deadline) {
        if (m_events.written)
          m_events.written({it->second.batch, it->first, false, "the controller did not confirm the set-points",
                            m_zonesNow[static_cast<size_t>(it->first - 1)].setPoints});
        it = m_pending.erase(it);
      } else {
        ++it;
      }
    }
    if (connecting) {
      rc = mosquitto_loop(m_mosq, 50, 1);
      if (rc != MOSQ_ERR_SUCCESS) {
        if (m_brokerUp) onDisconnect(rc);
        m_reason = std::string("connection to the broker lost: ") + mosquitto_strerror(rc);
        deliver();
        connecting = false;
        retryAt = Clock::now() + backoff;
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (Clock::now() >= retryAt) {
        rc = mosquitto_reconnect(m_mosq);
        if (rc == MOSQ_ERR_SUCCESS) {
          connecting = true;
          backoff = std::chrono::milliseconds(1000);
        } else {
          m_reason = std::string("cannot reach the broker: ") + mosquitto_strerror(rc);
          deliver();
          backoff = std::min(backoff * 2, std::chrono::milliseconds(30000));
          retryAt = Clock::now() + backoff;
        }
      }
    }
  }
  if (m_brokerUp) {
    // A host that leaves on purpose says so (the will covers the other case).
    mosquitto_publish(m_mosq, nullptr, me.c_str(), 7, "offline", 1, true);
    mosquitto_loop(m_mosq, 50, 1);
    mosquitto_disconnect(m_mosq);
    mosquitto_loop(m_mosq, 50, 1);
  }
  mosquitto_destroy(m_mosq);
  m_mosq = nullptr;
}

}  // namespace tavrel::io
