// tavrel-sim's two faces: the simulated machines as Modbus TCP servers (the default register
// map, one port per machine) or as MQTT controllers behind a broker.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "host/io/Config.h"
#include "host/io/Link.h"
#include "host/io/ProcessIo.h"
#include "host/sim/Simulator.h"
#include "platform/runtime/VariableService.h"

namespace tavrel::sim {

struct SimOptions {
  std::vector<Machine> machines;
  std::string address = "127.0.0.1";
  int port = 1502;          // Modbus: first machine's port, the next machines on the ports after it
  std::string prefixBase = "tavrel";  // MQTT: machine BEZ under prefixBase/BEZ
  std::string user, password;
  std::string caFile;
  uint32_t seed = 1;
  io::RegisterMap map;      // Modbus map (the default unless told)
  // Modbus RTU instead of TCP: the serial device, its line settings; machine i is unit
  // firstUnit + i on that one line.
  std::string rtuDevice;
  io::SerialLine serial;
  int firstUnit = 1;
};

// Both run until stop becomes true; they print one line per machine once they serve.
int serveModbus(ProcessImage& image, Simulator& sim, const SimOptions& o, const std::atomic<bool>& stop);
int serveModbusRtu(ProcessImage& image, Simulator& sim, const SimOptions& o, const std::atomic<bool>& stop);
int serveMqtt(ProcessImage& image, Simulator& sim, const SimOptions& o, const std::atomic<bool>& stop);

// Set-points of a machine's zone from the image (elements 0..5), zeros when unreadable.
io::SetPointValues imageSetPoints(ProcessImage& image, const std::string& bez, int zone);
// Hands new set-points to the simulated controller: the arrays, then the change marker.
void giveSetPoints(ProcessImage& image, const std::string& bez, int zone, const io::SetPointValues& v);

}  // namespace tavrel::sim
