// A machine's controller behind an MQTT broker (libmosquitto). Topics under the machine's
// prefix P (each a template of the connection file, shown here with its default):
//   P/zone/<n>/live     controller -> host  {"fault":0,"state":1,"actual":201.3,"output":37}
//   P/zone/<n>/state    controller -> host  {"setPoint":200,"lowerTolerance":10,
//                                            "upperTolerance":10,"p":8,"i":60,"d":0,"id":17}
//                                            (retained; "id": the last command it handled)
//   P/zone/<n>/command  host -> controller  the same fields with "id" and "deadline" (UTC ms),
//                                            retained, QoS 1; an empty retained message withdraws it
//   P/status            controller -> host  "online" / "offline" (its will, retained)
//   P/host/<clientId>   host -> broker      "online", and "offline" as the host's will (retained)
// <n> is 1..24 as written in decimal, no leading zero. A command counts as confirmed when the
// state topic shows its values within their resolution within confirmMs; otherwise it is
// withdrawn and unconfirmed, and the zone's next state from the controller after the deadline
// tells applied-late or failed. Live values are live for maxAgeMs after they arrive (a retained
// one is stale from the start). The machine is connected while the broker is and the
// controller's status is not "offline"; the broker connection is retried with backoff (1 s
// doubling to 30 s). Readings are handed over at most every 75 ms, the newest state of each zone.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "host/io/Config.h"
#include "host/io/Link.h"
#include "host/io/LinkStats.h"

struct mosquitto;
struct mosquitto_message;

namespace tavrel::io {

// One zone's live values or set-points as the controller publishes them: false with a
// problem when the message is not of that form.
bool parseLiveMessage(const std::string& payload, int maxFault, LiveValues& out, const MqttLayout& layout = {});
bool parseSetPointMessage(const std::string& payload, SetPointValues& out, const MqttLayout& layout = {});
// A state or command message's "id", when it has one.
std::optional<uint64_t> messageId(const std::string& payload, const MqttLayout& layout = {});
std::optional<int64_t> messageDeadline(const std::string& payload, const MqttLayout& layout = {});
std::string setPointMessage(const SetPointValues& v, const MqttLayout& layout = {});
std::string commandMessage(const SetPointValues& v, uint64_t id, int64_t deadlineUtcMs, const MqttLayout& layout = {});

// A topic template with {prefix} filled in and the zone's level: the topic of zone z, the
// subscription for every zone, and the zone a topic names (0: none, or not as the template writes it).
std::string zoneTopic(const std::string& tmpl, const std::string& prefix, int zone);
std::string zoneFilter(const std::string& tmpl, const std::string& prefix);
int zoneOfTopic(const std::string& tmpl, const std::string& prefix, const std::string& topic);

class MqttLink : public Link {
 public:
  MqttLink(MqttSettings settings, int zones, int maxFault = 3);
  ~MqttLink() override;
  void start(Events events) override;
  void stop() override;
  void submit(WriteBatch batch) override;
  LinkDiagnostics diagnostics() const override { return m_stats.figures(true); }

  static constexpr int kHandOverMs = 75;   // readings reach the host at most this often
  static constexpr size_t kMaxBatches = 64;  // accepts waiting for the link thread

 private:
  using Clock = std::chrono::steady_clock;
  struct Pending {
    uint64_t batch = 0, id = 0;
    SetPointValues values{};
    Clock::time_point sentAt;    // published: the round trip runs from here
    Clock::time_point giveUp;    // the host stops waiting for the confirmation
    Clock::time_point deadline;  // the controller drops it after this (its clock)
    bool withdrawn = false;      // given up: unconfirmed, watched for its fate
  };
  void run();
  void onConnect(int rc);
  void onDisconnect(int rc);
  void onMessage(const mosquitto_message* m);
  void deliver(bool now = false);
  void send(const WriteBatch& b);
  void withdraw(int zone);
  void giveUp(int zone, Pending& p, const Reason& why);
  void evidence(Clock::time_point at);  // the controller spoke (not retained)
  void report(const Pending& p, int zone, Outcome o, const Reason& why);
  Reason trouble(bool connecting, int rc, int err) const;
  void failed(Reason why);  // the reason now, and the last error

  MqttSettings m_s;
  int m_zones, m_maxFault;
  Events m_events;
  mosquitto* m_mosq = nullptr;
  std::thread m_thread;
  std::mutex m_mutex;
  bool m_stop = false;
  std::deque<WriteBatch> m_batches;
  // link thread only
  bool m_brokerUp = false;
  bool m_controllerOffline = false;
  Reason m_reason = reason("not-yet");
  bool m_refused = false;    // the broker's answer to this attempt was a refusal, kept as the reason
  std::string m_tlsError;    // OpenSSL's last words in the library's log
  std::vector<ZoneReading> m_zonesNow;
  std::vector<Clock::time_point> m_liveAt;  // when each zone's live values arrived
  std::map<int, Pending> m_pending;  // zone -> command waiting for its state
  uint64_t m_nextId = 0;
  bool m_dirty = false;
  Clock::time_point m_handedAt{};
  std::optional<Reading> m_last;
  LinkStats m_stats;  // for the diagnostics; read from any thread
};

}  // namespace tavrel::io
