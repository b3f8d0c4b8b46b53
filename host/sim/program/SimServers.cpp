// The simulated machines served over Modbus TCP (libmodbus) and MQTT (libmosquitto).
#include "host/sim/program/SimServers.h"
#include "host/log/Log.h"

#include <modbus.h>
#include <mosquitto.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>
#include <thread>

#include "host/io/MqttLink.h"
#include "host/io/ProcessIo.h"
#include "platform/basic/Convert.h"

namespace tavrel::sim {

using Clock = std::chrono::steady_clock;
using io::markerVariable;
using io::zoneVariable;

// Serves the simulated machines over Modbus RTU, Modbus TCP or MQTT, with the process image as the
// meeting point between protocol and simulator. Each serve function runs one loop that advances
// simulated time, waits briefly for traffic and answers it until stop is set. Set-points go from a
// client into the image through giveSetPoints, which raises the machine's marker; live values go
// the other way at each publication. The Modbus loops work on register tables per machine, while
// the MQTT callbacks queue commands that the loop applies and confirms.
io::SetPointValues imageSetPoints(ProcessImage& image, const std::string& bez, int zone) {
  io::SetPointValues v{};
  // An element that fails ends the loop: those read before it are kept and the rest remain 0.
  try {
    Variant a = image.read(zoneVariable(bez, "_heiz_s_", zone));
    for (int e = 0; e < io::kSetPointFields; ++e) v[static_cast<size_t>(e)] = CDbl(a.at(e));
  } catch (const std::exception&) {
  }
  return v;
}

void giveSetPoints(ProcessImage& image, const std::string& bez, int zone, const io::SetPointValues& v) {
  std::vector<Variant> items;
  for (double x : v) items.emplace_back(x);
  image.write(zoneVariable(bez, "_heiz_s_", zone), Variant(std::move(items)));
  // Written last, so whoever sees the marker raised finds the new array already in place.
  image.write(markerVariable(bez), Variant(int16_t{1}));
}

namespace {

// Runs the simulator in real time: one step of simulated time per step of the clock.
struct RealTime {
  // When the next step is due. It moves on by whole steps instead of being reset from the clock,
  // so late calls cause no drift.
  Clock::time_point next = Clock::now();
  // Advances when due; true when the simulator published (every 500 ms).
  bool tick(Simulator& sim) {
    bool published = false;
    while (Clock::now() >= next) {
      // Comparing the period number before and after the step shows whether a boundary was
      // crossed: with a period of 500 ms, reaching 500 changes it from 0 to 1. A late call runs
      // several steps and reports a crossing in any of them.
      int64_t before = sim.now() / Simulator::kPublishPeriodMs;
      sim.advance(Simulator::kStepMs);
      published |= sim.now() / Simulator::kPublishPeriodMs != before;
      next += std::chrono::milliseconds(Simulator::kStepMs);
    }
    return published;
  }
  int msToNext() const {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    return static_cast<int>(std::max<int64_t>(0, d));
  }
};

// Fills as many registers as the map's format takes. A value that cannot be encoded is replaced by
// 0, so no older number stays behind.
void putValue(uint16_t* regs, int address, double v, double scale, const io::RegisterMap& map) {
  auto r = io::encodeValue(v, scale, map.format, map.wordOrder);
  if (!r) r = io::encodeValue(0, 1, map.format, map.wordOrder);
  for (int k = 0; k < map.width(); ++k) regs[address + k] = (*r)[static_cast<size_t>(k)];
}

// Plain handles without a destructor: copying a machine into the vector shares its pointers, and
// the serve function frees them once at the end. On a serial line ctx, listener and clients stay
// unused.
struct ModbusMachine {
  std::string bez;
  modbus_t* ctx = nullptr;
  modbus_mapping_t* mapping = nullptr;
  int listener = -1;
  std::vector<int> clients;
  // Set when a raised marker has been acted on and cleared once the controller has taken the
  // values, so one raise is not handled twice.
  bool markerSeen = false;
};

void loadLive(ProcessImage& image, ModbusMachine& m, const io::RegisterMap& map, int zones) {
  for (int z = 1; z <= zones; ++z) {
    try {
      Variant l = image.read(zoneVariable(m.bez, "_heiz_l_", z));
      uint16_t* in = m.mapping->tab_input_registers;
      in[map.faultAddress(z)] = static_cast<uint16_t>(CInt(l.at(0)));
      in[map.stateAddress(z)] = static_cast<uint16_t>(CInt(l.at(1)));
      putValue(in, map.actualAddress(z), CDbl(l.at(4)), map.actualScale, map);
      putValue(in, map.outputAddress(z), CDbl(l.at(5)), map.outputScale, map);
    } catch (const std::exception&) {
    }
  }
}

void loadSetPoints(ProcessImage& image, ModbusMachine& m, const io::RegisterMap& map, int zones) {
  for (int z = 1; z <= zones; ++z) {
    io::SetPointValues v = imageSetPoints(image, m.bez, z);
    for (int f = 0; f < io::kSetPointFields; ++f)
      putValue(m.mapping->tab_registers, map.setPointAddress(z, f), v[static_cast<size_t>(f)],
               map.setPointScale[static_cast<size_t>(f)], map);
  }
}

bool markerRaised(const ModbusMachine& m, const io::RegisterMap& map) {
  return map.markerKind == io::MarkerKind::Coil ? m.mapping->tab_bits[map.markerAddress] != 0
                                                : m.mapping->tab_registers[map.markerAddress] != 0;
}

// After a request: new set-points when the marker went up.
void takeSetPoints(ProcessImage& image, ModbusMachine& m, const io::RegisterMap& map, int holdingSize) {
  // Set-points have to be in the registers when the marker goes up. A later write with the marker
  // still raised is not passed on until the next raise.
  if (m.markerSeen || !markerRaised(m, map)) return;
  m.markerSeen = true;
  io::RegisterImage holding;
  holding.put(0, m.mapping->tab_registers, holdingSize);
  // Every zone is decoded, not only those the client wrote; one that fails to decode leaves its
  // image values alone.
  for (int z = 1; z <= map.zones; ++z)
    if (auto sp = io::decodeSetPoints(map, holding, z)) giveSetPoints(image, m.bez, z, sp->values);
}

// On each publication: the live values, and the marker back to 0 once the controller took them.
void publish(ProcessImage& image, ModbusMachine& m, const io::RegisterMap& map) {
  loadLive(image, m, map, map.zones);
  if (!m.markerSeen) return;
  Variant mk = image.read(markerVariable(m.bez));
  if (CDbl(mk) != 0) return;
  m.markerSeen = false;
  if (map.markerKind == io::MarkerKind::Coil) m.mapping->tab_bits[map.markerAddress] = 0;
  else m.mapping->tab_registers[map.markerAddress] = 0;
}

}  // namespace

int serveModbusRtu(ProcessImage& image, Simulator& sim, const SimOptions& o, const std::atomic<bool>& stop) {
  const io::RegisterMap& map = o.map;
  // The holding table must reach past whichever lies higher, the last zone's last field or the
  // marker. If that field starts at 100 and takes 2 registers and the marker sits at 120, the size
  // is 121.
  int holdingSize = std::max(map.setPointAddress(map.zones, 5) + map.width(), map.markerAddress + 1);
  int inputSize = map.outputAddress(map.zones) + map.width();
  modbus_t* ctx = modbus_new_rtu(o.rtuDevice.c_str(), o.serial.baud, o.serial.parity, o.serial.dataBits,
                                 o.serial.stopBits);
  if (!ctx || modbus_connect(ctx) == -1) {
    std::fprintf(stderr, "tavrel-sim: cannot open %s: %s\n", o.rtuDevice.c_str(), modbus_strerror(errno));
    if (ctx) modbus_free(ctx);
    return 1;
  }
  std::vector<ModbusMachine> machines;
  for (size_t i = 0; i < o.machines.size(); ++i) {
    ModbusMachine m;
    m.bez = o.machines[i].designation;
    m.mapping = modbus_mapping_new(map.markerAddress + 1, 0, holdingSize, inputSize);
    loadSetPoints(image, m, map, map.zones);
    loadLive(image, m, map, map.zones);
    std::printf("tavrel-sim: machine %s on modbus-rtu %s unit %d\n", m.bez.c_str(), o.rtuDevice.c_str(),
                o.firstUnit + static_cast<int>(i));
    machines.push_back(m);
  }
  std::fflush(stdout);
  // Every unit on the line hears every request and only the one addressed answers; libmodbus
  // receives for one unit, so the frames are cut here (their length follows from the function)
  // and handed to it to answer.
  RealTime clock;
  std::vector<uint8_t> frame;
  auto lastByte = Clock::now();
  int fd = modbus_get_socket(ctx);
  while (!stop) {
    if (clock.tick(sim))
      for (ModbusMachine& m : machines) publish(image, m, map);
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fd, &rd);
    int wait = std::min(clock.msToNext(), 20);
    timeval tv{0, wait * 1000};
    if (select(fd + 1, &rd, nullptr, nullptr, &tv) <= 0) {
      // Without this clearing, the next request would be appended to the remains of the old one
      // and the two read as a single frame.
      if (!frame.empty() && Clock::now() - lastByte > std::chrono::milliseconds(50)) frame.clear();  // a broken frame
      continue;
    }
    uint8_t buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) continue;
    lastByte = Clock::now();
    frame.insert(frame.end(), buf, buf + n);
    while (frame.size() >= 8) {
      uint8_t fc = frame[1];
      // Unit, function, address, value or count, and checksum make 8 bytes. Functions 15 and 16
      // add a byte count at index 6 and that much data: writing 2 registers has a count of 4,
      // hence 9 + 4 = 13 bytes.
      size_t need = fc == 15 || fc == 16 ? (frame.size() >= 7 ? 9u + frame[6] : 7u) : 8u;
      if (frame.size() < need) break;
      uint16_t crc = 0xFFFF;
      for (size_t i = 0; i < need - 2; ++i) {
        crc ^= frame[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
      }
      // The checksum comes low byte first. A mismatch drops a single byte, since a real frame may
      // start at the very next one.
      if ((crc & 0xFF) != frame[need - 2] || (crc >> 8) != frame[need - 1]) {
        frame.erase(frame.begin());  // out of step: look for the next frame
        continue;
      }
      std::vector<uint8_t> query(frame.begin(), frame.begin() + static_cast<long>(need));
      frame.erase(frame.begin(), frame.begin() + static_cast<long>(need));
      // With a first unit of 1, unit 3 gives index 2, the third machine, and a broadcast to unit 0
      // gives -1. The frame has left the buffer by now, whoever it was for.
      int index = query[0] - o.firstUnit;
      if (index < 0 || index >= static_cast<int>(machines.size())) continue;  // no such controller here: silence
      ModbusMachine& m = machines[static_cast<size_t>(index)];
      // One context answers for every machine on the line, so it takes on the addressed unit's id
      // before each reply.
      modbus_set_slave(ctx, query[0]);
      modbus_reply(ctx, query.data(), static_cast<int>(need), m.mapping);
      takeSetPoints(image, m, map, holdingSize);
    }
  }
  for (ModbusMachine& m : machines) modbus_mapping_free(m.mapping);
  modbus_close(ctx);
  modbus_free(ctx);
  return 0;
}

int serveModbus(ProcessImage& image, Simulator& sim, const SimOptions& o, const std::atomic<bool>& stop) {
  const io::RegisterMap& map = o.map;
  std::vector<ModbusMachine> machines;
  int holdingSize = std::max(map.setPointAddress(map.zones, 5) + map.width(), map.markerAddress + 1);
  int inputSize = map.outputAddress(map.zones) + map.width();
  for (size_t i = 0; i < o.machines.size(); ++i) {
    ModbusMachine m;
    m.bez = o.machines[i].designation;
    int port = o.port + static_cast<int>(i);
    m.ctx = modbus_new_tcp(o.address.c_str(), port);
    m.mapping = modbus_mapping_new(map.markerAddress + 1, 0, holdingSize, inputSize);
    if (!m.ctx || !m.mapping) {
      host::log::line("cannot set up the Modbus server for " + m.bez);
      return 1;
    }
    m.listener = modbus_tcp_listen(m.ctx, 8);
    if (m.listener < 0) {
      host::log::line("cannot listen on " + o.address + ":" + std::to_string(port) + ": " + modbus_strerror(errno));
      return 1;
    }
    loadSetPoints(image, m, map, map.zones);
    loadLive(image, m, map, map.zones);
    std::printf("tavrel-sim: machine %s on modbus-tcp %s:%d\n", m.bez.c_str(), o.address.c_str(), port);
    machines.push_back(m);
  }
  std::fflush(stdout);

  RealTime clock;
  std::vector<uint8_t> query(MODBUS_TCP_MAX_ADU_LENGTH);
  while (!stop) {
    if (clock.tick(sim))
      for (ModbusMachine& m : machines) publish(image, m, map);
    fd_set rd;
    FD_ZERO(&rd);
    int maxFd = -1;
    for (ModbusMachine& m : machines) {
      FD_SET(m.listener, &rd);
      maxFd = std::max(maxFd, m.listener);
      for (int c : m.clients) FD_SET(c, &rd), maxFd = std::max(maxFd, c);
    }
    int wait = std::min(clock.msToNext(), 50);
    timeval tv{0, wait * 1000};
    int n = select(maxFd + 1, &rd, nullptr, nullptr, &tv);
    if (n <= 0) continue;
    for (ModbusMachine& m : machines) {
      if (FD_ISSET(m.listener, &rd)) {
        // The accept call takes the socket by address, so it gets a copy and cannot change
        // m.listener, which is still needed for select and the final close.
        int s = m.listener;
        int c = modbus_tcp_accept(m.ctx, &s);
        if (c >= 0) m.clients.push_back(c);
      }
      // k moves on only past a client that stays; erasing one brings the next client to the same
      // index.
      for (size_t k = 0; k < m.clients.size();) {
        int c = m.clients[k];
        if (!FD_ISSET(c, &rd)) {
          ++k;
          continue;
        }
        // The context holds one socket at a time, and accepting a client changes it, so it is
        // pointed at this client before receiving and replying.
        modbus_set_socket(m.ctx, c);
        int rc = modbus_receive(m.ctx, query.data());
        if (rc > 0) {
          // The reply also stores what the client wrote in the mapping, which is why the marker is
          // looked at only afterwards.
          modbus_reply(m.ctx, query.data(), rc, m.mapping);
          takeSetPoints(image, m, map, holdingSize);
          ++k;
        } else if (rc == -1) {
          close(c);
          m.clients.erase(m.clients.begin() + static_cast<long>(k));
        } else {
          ++k;
        }
      }
    }
  }
  for (ModbusMachine& m : machines) {
    for (int c : m.clients) close(c);
    if (m.listener >= 0) close(m.listener);
    modbus_mapping_free(m.mapping);
    modbus_free(m.ctx);
  }
  return 0;
}

namespace {

// Shared between the callbacks, which get it as their user pointer, and the loop of serveMqtt. It
// has to outlive the client, and the image and options have to outlive it.
struct MqttSim {
  ProcessImage* image;
  const SimOptions* o;
  std::mutex mutex;
  struct Command {
    io::SetPointValues values{};
    std::optional<uint64_t> id;
    bool take = true;  // false: its deadline had passed when it arrived
  };
  // A second command for a zone replaces the first if the loop has not emptied the map in between,
  // and only the later id is then confirmed.
  std::map<std::string, std::map<int, Command>> commands;  // bez -> zone -> the newest command
  bool connected = false;
};

std::string prefixOf(const SimOptions& o, const std::string& bez) { return o.prefixBase + "/" + bez; }

}  // namespace

int serveMqtt(ProcessImage& image, Simulator& sim, const SimOptions& o, const std::atomic<bool>& stop) {
  mosquitto_lib_init();
  MqttSim state{&image, &o, {}, {}, false};
  // A broker drops an existing client when another connects with the same id; the process id keeps
  // simulators on one host apart.
  std::string clientId = "tavrel-sim-" + std::to_string(::getpid());
  mosquitto* mq = mosquitto_new(clientId.c_str(), true, &state);
  if (!mq) return 1;
  // One status topic per machine, but a client has one will: the first machine's carries it,
  // and the others are told "offline" on a clean stop.
  std::string will = prefixOf(o, o.machines.front().designation) + "/status";
  // Will, login and TLS settings have to be in place before connecting. The will is retained, so a
  // client that subscribes later still learns of the loss.
  mosquitto_will_set(mq, will.c_str(), 7, "offline", 1, true);
  if (!o.user.empty()) mosquitto_username_pw_set(mq, o.user.c_str(), o.password.empty() ? nullptr : o.password.c_str());
  if (!o.caFile.empty()) mosquitto_tls_set(mq, o.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
  // Runs on every connection, reconnections included: the session is a clean one, so the broker
  // has not kept the old subscriptions. The retained "online" also replaces an "offline" that the
  // will may have left.
  mosquitto_connect_callback_set(mq, [](mosquitto* m, void* self, int rc) {
    auto* s = static_cast<MqttSim*>(self);
    if (rc != 0) return;
    s->connected = true;
    for (const Machine& mc : s->o->machines) {
      std::string p = prefixOf(*s->o, mc.designation);
      mosquitto_subscribe(m, nullptr, (p + "/zone/+/command").c_str(), 1);
      mosquitto_publish(m, nullptr, (p + "/status").c_str(), 6, "online", 1, true);
      for (int z = 1; z <= mc.zones; ++z) {
        std::string body = io::setPointMessage(imageSetPoints(*s->image, mc.designation, z));
        mosquitto_publish(m, nullptr, (p + "/zone/" + std::to_string(z) + "/state").c_str(),
                          static_cast<int>(body.size()), body.data(), 1, true);
      }
    }
  });
  mosquitto_disconnect_callback_set(mq, [](mosquitto*, void* self, int) { static_cast<MqttSim*>(self)->connected = false; });
  mosquitto_message_callback_set(mq, [](mosquitto*, void* self, const mosquitto_message* msg) {
    auto* s = static_cast<MqttSim*>(self);
    std::string topic = msg->topic;
    for (const Machine& mc : s->o->machines) {
      // The closing "/zone/" keeps similar names apart: "tavrel/M1/zone/" is no prefix of
      // "tavrel/M10/zone/3/command". For M10 the remainder is "3/command".
      std::string p = prefixOf(*s->o, mc.designation) + "/zone/";
      if (topic.rfind(p, 0) != 0) continue;
      std::string rest = topic.substr(p.size());
      auto slash = rest.find('/');
      if (slash == std::string::npos || rest.substr(slash) != "/command") return;
      int zone = io::zoneOfTopic("{zone}/command", "", rest);
      io::SetPointValues v{};
      std::string payload(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
      // An empty message is a command withdrawn: nothing to do.
      if (zone < 1 || zone > mc.zones || !io::parseSetPointMessage(payload, v)) return;
      MqttSim::Command c{v, io::messageId(payload), true};
      // A command past its deadline (the host has given up on it) is dropped, and answered
      // with the state as it stands.
      if (auto deadline = io::messageDeadline(payload)) {
        // Compared on the wall clock, as the deadline comes with the message, so the sender's
        // clock and this one have to agree. A command arriving exactly at its deadline is still
        // taken.
        auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
        c.take = now <= *deadline;
      }
      std::lock_guard lock(s->mutex);
      s->commands[mc.designation][zone] = c;
      return;
    }
  });
  int rc = mosquitto_connect(mq, o.address.c_str(), o.port, 10);
  if (rc != MOSQ_ERR_SUCCESS) {
    host::log::line("cannot reach the broker " + o.address + ":" + std::to_string(o.port) + ": " +
                    mosquitto_strerror(rc));
    return 1;
  }
  for (const Machine& mc : o.machines)
    std::printf("tavrel-sim: machine %s on mqtt %s:%d prefix %s\n", mc.designation.c_str(), o.address.c_str(), o.port,
                prefixOf(o, mc.designation).c_str());
  std::fflush(stdout);

  RealTime clock;
  // zones whose new state is to be published, with the id of the command handled
  std::map<std::string, std::vector<std::pair<int, std::optional<uint64_t>>>> confirm;
  while (!stop) {
    // The callbacks run inside this call, on this thread. The timeout is capped at 50 ms so that
    // stop is noticed soon even when no step is due.
    rc = mosquitto_loop(mq, std::min(clock.msToNext(), 50), 1);
    if (rc != MOSQ_ERR_SUCCESS) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      mosquitto_reconnect(mq);
    }
    {
      // Locked only after mosquitto_loop has returned: the message callback locks the same mutex,
      // so holding it across that call would deadlock.
      std::lock_guard lock(state.mutex);
      for (auto& [bez, zones] : state.commands)
        for (auto& [zone, c] : zones) {
          // A command that came too late skips the image but still enters the confirm list, so its
          // sender gets an answer with its id.
          if (c.take) giveSetPoints(image, bez, zone, c.values);
          confirm[bez].push_back({zone, c.id});
        }
      state.commands.clear();
    }
    // tick stands first so that simulated time goes on while the broker is away. Confirmations
    // then stay in the list until a publication finds the connection up.
    if (!clock.tick(sim) || !state.connected) continue;
    for (const Machine& mc : o.machines) {
      std::string p = prefixOf(o, mc.designation);
      // Taken by the controller: confirm on the state topic what it works with now.
      for (auto [zone, id] : confirm[mc.designation]) {
        // The values are read back from the image now, not copied from the command, so a dropped
        // command is answered with what is really in force.
        nlohmann::json j = nlohmann::json::parse(io::setPointMessage(imageSetPoints(image, mc.designation, zone)));
        if (id) j["id"] = *id;
        std::string body = j.dump();
        mosquitto_publish(mq, nullptr, (p + "/zone/" + std::to_string(zone) + "/state").c_str(),
                          static_cast<int>(body.size()), body.data(), 1, true);
      }
      confirm[mc.designation].clear();
      for (int z = 1; z <= mc.zones; ++z) {
        try {
          Variant l = image.read(zoneVariable(mc.designation, "_heiz_l_", z));
          nlohmann::json j{{"fault", CInt(l.at(0))}, {"state", CInt(l.at(1))}, {"actual", CDbl(l.at(4))},
                           {"output", CDbl(l.at(5))}};
          std::string body = j.dump();
          // Live values go out at QoS 0 and unretained, since the next publication replaces them;
          // state messages are retained at QoS 1.
          mosquitto_publish(mq, nullptr, (p + "/zone/" + std::to_string(z) + "/live").c_str(),
                            static_cast<int>(body.size()), body.data(), 0, false);
        } catch (const std::exception&) {
        }
      }
    }
  }
  // A clean disconnect makes the broker discard the will, so the first machine needs its own
  // "offline" here as well.
  for (const Machine& mc : o.machines) {
    std::string topic = prefixOf(o, mc.designation) + "/status";
    mosquitto_publish(mq, nullptr, topic.c_str(), 7, "offline", 1, true);
  }
  // Gives the client time to exchange the last messages with the broker before the disconnect is
  // sent.
  mosquitto_loop(mq, 100, 1);
  mosquitto_disconnect(mq);
  mosquitto_loop(mq, 50, 1);
  mosquitto_destroy(mq);
  mosquitto_lib_cleanup();
  return 0;
}

}  // namespace tavrel::sim
