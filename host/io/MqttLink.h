// A machine's controller behind an MQTT broker (libmosquitto). Topics under the machine's
// prefix P:
//   P/zone/<n>/live     controller -> host  {"fault":0,"state":1,"actual":201.3,"output":37}
//   P/zone/<n>/state    controller -> host  {"setPoint":200,"lowerTolerance":10,
//                                            "upperTolerance":10,"p":8,"i":60,"d":0} (retained)
//   P/zone/<n>/command  host -> controller  the same fields, retained, QoS 1
//   P/status            controller -> host  "online" / "offline" (its will, retained)
//   P/host/<clientId>   host -> broker      "online", and "offline" as the host's will (retained)
// A command counts as done when the state topic shows the same values within confirmMs.
// The machine is connected while the broker is and the controller's status is not "offline";
// the broker connection is retried with backoff (1 s doubling to 30 s).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "host/io/Config.h"
#include "host/io/Link.h"

struct mosquitto;
struct mosquitto_message;

namespace tavrel::io {

// One zone's live values or set-points as the controller publishes them: false with a
// problem text when the message is not of that form.
bool parseLiveMessage(const std::string& payload, int maxFault, LiveValues& out);
bool parseSetPointMessage(const std::string& payload, SetPointValues& out);
std::string setPointMessage(const SetPointValues& v);

class MqttLink : public Link {
 public:
  MqttLink(MqttSettings settings, int zones, int maxFault = 3);
  ~MqttLink() override;
  void start(Events events) override;
  void stop() override;
  void submit(WriteBatch batch) override;

 private:
  struct Pending {
    uint64_t batch;
    SetPointValues values;
    std::chrono::steady_clock::time_point deadline;
  };
  void run();
  void onConnect(int rc);
  void onDisconnect(int rc);
  void onMessage(const mosquitto_message* m);
  void deliver();
  void failPending(const std::string& why);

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
  std::string m_reason = "not connected yet";
  std::vector<ZoneReading> m_zonesNow;
  std::map<int, Pending> m_pending;  // zone -> command waiting for its state
  std::optional<Reading> m_last;
};

}  // namespace tavrel::io
