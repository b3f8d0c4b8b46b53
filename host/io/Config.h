// The installation's process connections: Tavrel/connections.json, one entry per machine
// designation. A machine not listed (or a tree without the file) is simulated in the host.
//
// {
//   "machines": {
//     "EX1": { "kind": "sim" },
//     "HR2": { "kind": "modbus-tcp", "host": "127.0.0.1", "port": 1502, "unit": 1,
//              "pollMs": 250, "timeoutMs": 250,
//              "map": { "format": "int16" | "float32", "wordOrder": "high-first" | "low-first",
//                       "zones": 24, "holdingBase": 0, "holdingStride": 6, "inputBase": 0,
//                       "inputStride": 4, "scale": { "setPoint": 0.1, "lowerTolerance": 0.1,
//                       "upperTolerance": 0.1, "p": 0.1, "i": 1, "d": 1, "actual": 0.1,
//                       "output": 1 }, "marker": { "kind": "holding" | "coil", "address": 1000 },
//                       "maxFault": 3, "maxGap": 0, "maxBlock": 125, "byteOrder": "high-first",
//                       "values": { "actual": { "table": "input", "address": 200, "stride": 2,
//                                   "type": "int32", "scale": 0.01, "offset": 0 }, ... } } },
//     "EX4": { "kind": "modbus-rtu", "device": "/dev/ttyUSB0", "baud": 19200, "parity": "E",
//              "dataBits": 8, "stopBits": 1, "unit": 4, "interFrameMs": 3, "retries": 1 },
//     "HR5": { "kind": "modbus-rtu-tcp", "host": "10.0.0.30", "port": 4001,
//              "controllers": [{ "unit": 1, "map": { "zones": 12 } }, { "unit": 2, "map": { "zones": 12 } }] },
//     "EX3": { "kind": "mqtt", "host": "127.0.0.1", "port": 1883, "prefix": "tavrel/EX3",
//              "clientId": "tavrel-host-1", "user": "panel", "passwordFile": "Host/mqtt.password",
//              "tls": { "ca": "Host/broker-ca.pem" }, "confirmMs": 3000, "keepAlive": 10 }
//   }
// }
// Every field but "kind" has the default shown (mqtt: no user, no TLS, prefix "tavrel/<BEZ>",
// clientId "tavrel-host-<BEZ>-<pid>"). File names are inside the installation tree; a password
// file must not be readable by others. The file is checked as a whole: one bad entry and the
// host does not start, with a message naming the machine and field (host/io/README.md has
// every field).
#pragma once

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/io/RegisterMap.h"

namespace tavrel::io {

enum class Kind { Sim, ModbusTcp, Mqtt, ModbusRtu, ModbusRtuTcp };
const char* kindName(Kind k);
inline bool isModbus(Kind k) { return k == Kind::ModbusTcp || k == Kind::ModbusRtu || k == Kind::ModbusRtuTcp; }

// How Modbus frames travel: TCP (MBAP header), RTU on a serial line, RTU frames over TCP
// (a serial gateway that passes frames through).
enum class Framing { Tcp, Rtu, RtuOverTcp };

struct SerialLine {
  std::string device;  // "/dev/ttyUSB0"
  int baud = 19200;
  char parity = 'E';   // N, E, O
  int dataBits = 8;
  int stopBits = 1;
  bool operator==(const SerialLine&) const = default;
};

// One controller of a machine: its unit id and the zones it serves (the machine's zones
// first .. first + map.zones - 1).
struct Controller {
  int unit = 1;
  int first = 1;
  RegisterMap map;
};

// Bounds a value must lie in to count as real; outside them the zone shows invalid data.
struct ValueRanges {
  double actualMin = -200, actualMax = 1800;  // what a heating zone's sensor can show
  double outputMin = 0, outputMax = 100;      // controller output in percent
};

struct ModbusSettings {
  Framing framing = Framing::Tcp;
  std::string host = "127.0.0.1";
  int port = 502;
  SerialLine serial;
  int unit = 1;
  int pollMs = 250;
  int timeoutMs = 0;    // 0: the poll interval
  int interFrameMs = 0; // the line's quiet time before each request
  int retries = 1;      // a busy or unanswered request is asked again this often
  RegisterMap map;
  // Several controllers on one machine; empty: one controller, unit and map above.
  std::vector<Controller> controllers;

  std::vector<Controller> units() const;
  int zones() const;
  // The connection the machine's requests travel on; machines with the same key share it.
  std::string line() const;
};

// Where a machine's messages go and what their JSON fields are called. Topic templates
// take {prefix} and, as a whole level, {zone} (1..24, no leading zero) or {zone2} (01..24).
struct MqttLayout {
  std::string live = "{prefix}/zone/{zone}/live";
  std::string state = "{prefix}/zone/{zone}/state";
  std::string command = "{prefix}/zone/{zone}/command";
  std::string status = "{prefix}/status";
  // JSON field names: fault, state, actual, output (live), the six set-points (state and
  // command), and the command's id and deadline.
  std::map<std::string, std::string> fields;
  std::string field(const std::string& ours) const {
    auto it = fields.find(ours);
    return it == fields.end() ? ours : it->second;
  }
};

struct MqttSettings {
  std::string host = "127.0.0.1";
  int port = 1883;
  std::string prefix;      // default "tavrel/<designation>"
  std::string clientId;    // default "tavrel-host-<designation>-<pid>"
  bool clientIdGiven = false;
  std::string user;
  std::string password;    // read from passwordFile; never logged
  std::string caFile;      // TLS when set (absolute, resolved inside the tree)
  std::string certFile, keyFile;  // the host's own certificate for mutual TLS
  int confirmMs = 3000;
  int keepAlive = 10;
  int zones = 24;          // zones 1..zones are the controller's
  int periodMs = 1000;     // how often the controller publishes live values
  int maxAgeMs = 0;        // live values older than this are stale; 0: 3 x periodMs
  int commandQos = 1;
  bool commandRetain = true;
  MqttLayout layout;
  int maxAge() const { return maxAgeMs ? maxAgeMs : 3 * periodMs; }
};

struct MachineConnection {
  std::string designation;
  Kind kind = Kind::Sim;
  ModbusSettings modbus;
  MqttSettings mqtt;
  ValueRanges ranges;
  // Zones 1..n are the controller's; the others show "not mapped".
  int mappedZones() const;
  // Where the operator and the log see it: "modbus-tcp 127.0.0.1:1502 unit 1" (no secrets).
  std::string describe() const;
};

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};


// Parses the file's content; `origin` names it in messages. resolve maps file names inside
// the tree (null: file names are refused).
std::map<std::string, MachineConnection> parseConnections(const std::string& content, const std::string& origin,
                                                          const std::function<std::string(const std::string&)>& resolve = {});
// Refuses entries for machines the installation does not have (a misspelt "Ex1" would
// otherwise leave EX1 simulated without a word).
void requireInstalled(const std::map<std::string, MachineConnection>& connections,
                      const std::vector<std::string>& installed, const std::string& origin);

// The same for a file; a missing file gives no entries (every machine simulated).
std::map<std::string, MachineConnection> loadConnections(const std::string& file,
                                                         const std::function<std::string(const std::string&)>& resolve = {});

}  // namespace tavrel::io
