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
//                       "maxFault": 3, "maxGap": 0 } },
//     "EX3": { "kind": "mqtt", "host": "127.0.0.1", "port": 1883, "prefix": "tavrel/EX3",
//              "clientId": "tavrel-host-1", "user": "panel", "passwordFile": "Host/mqtt.password",
//              "tls": { "ca": "Host/broker-ca.pem" }, "confirmMs": 3000, "keepAlive": 10 }
//   }
// }
// Every field but "kind" has the default shown (mqtt: no user, no TLS, prefix "tavrel/<BEZ>",
// clientId "tavrel-host-<BEZ>-<pid>"). File names are inside the installation tree; a password
// file must not be readable by others. The file is checked as a whole: one bad entry and the
// host does not start, with a message naming the machine and field.
#pragma once

#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "host/io/RegisterMap.h"

namespace tavrel::io {

enum class Kind { Sim, ModbusTcp, Mqtt };
const char* kindName(Kind k);

struct ModbusSettings {
  std::string host = "127.0.0.1";
  int port = 502;
  int unit = 1;
  int pollMs = 250;
  int timeoutMs = 0;  // 0: the poll interval
  RegisterMap map;
};

struct MqttSettings {
  std::string host = "127.0.0.1";
  int port = 1883;
  std::string prefix;      // default "tavrel/<designation>"
  std::string clientId;    // default "tavrel-host-<designation>-<pid>"
  std::string user;
  std::string password;    // read from passwordFile; never logged
  std::string caFile;      // TLS when set (absolute, resolved inside the tree)
  int confirmMs = 3000;
  int keepAlive = 10;
};

struct MachineConnection {
  std::string designation;
  Kind kind = Kind::Sim;
  ModbusSettings modbus;
  MqttSettings mqtt;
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
// The same for a file; a missing file gives no entries (every machine simulated).
std::map<std::string, MachineConnection> loadConnections(const std::string& file,
                                                         const std::function<std::string(const std::string&)>& resolve = {});

}  // namespace tavrel::io
