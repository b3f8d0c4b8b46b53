// tavrel-sim: the simulated machines as a program of their own, serving Modbus TCP or
// talking to an MQTT broker, so that the host's real process connections can be run.
//   tavrel-sim --modbus 127.0.0.1:1502                 EX1 on port 1502
//   tavrel-sim --mqtt 127.0.0.1:1883 --machine HR2     HR2 under tavrel/HR2
//   tavrel-sim --modbus-rtu /dev/ttyUSB1 --count 24     M1..M24 as units 1..24 on one line
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>

#include "host/io/Config.h"
#include "host/log/Log.h"
#include "host/sim/Variables.h"
#include "host/sim/program/SimServers.h"

namespace {

// Turns the command line into SimOptions, prepares the process image and hands both, with the
// simulator, to the serve function of the chosen mode. Variables from a file are declared first,
// then defaults fill the gaps, and only then is the simulator built on the image. The signal
// handlers do no more than set g_stop, which the serve loop polls, so a stop passes through that
// loop's own cleanup. The exit status is 2 for a bad command line or password file and 1 when the
// variables cannot be loaded or serving cannot start.
std::atomic<bool> g_stop{false};

void usage(FILE* out) {
  std::fprintf(out,
               "usage: tavrel-sim --modbus [ADDRESS:]PORT [options]   serve Modbus TCP (one port per machine)\n"
               "       tavrel-sim --modbus-rtu DEVICE [options]       serve Modbus RTU on a serial device\n"
               "                                                      (machine i is unit i on that line)\n"
               "       tavrel-sim --mqtt [ADDRESS:]PORT [options]     connect to an MQTT broker\n"
               "options:\n"
               "  --machine BEZ         a machine to simulate (repeatable; default EX1)\n"
               "  --count N             simulate N machines M1..MN instead\n"
               "  --variables FILE      start set-points from an installation's variables.json\n"
               "  --seed N              seed of the simulated process (default 1)\n"
               "  --float32             Modbus: the float32 register map (high word first)\n"
               "  --baud N --parity N|E|O --data-bits N --stop-bits N   RTU line (default 19200 8E1)\n"
               "  --first-unit N        RTU: the first machine's unit id (default 1)\n"
               "  --prefix TEXT         MQTT: topic prefix base (default tavrel; machine BEZ under TEXT/BEZ)\n"
               "  --user NAME --password-file FILE   MQTT: broker login\n"
               "  --ca FILE             MQTT: TLS with this CA certificate\n"
               "The address defaults to 127.0.0.1; nothing listens beyond loopback unless told.\n");
}

bool splitAddress(const std::string& text, std::string& address, int& port) {
  std::string p = text;
  auto colon = text.rfind(':');
  if (colon != std::string::npos) {
    address = text.substr(0, colon);
    p = text.substr(colon + 1);
  }
  if (address.empty()) address = "127.0.0.1";
  char* end = nullptr;
  long v = std::strtol(p.c_str(), &end, 10);
  if (p.empty() || *end || v < 1 || v > 65535) return false;
  port = static_cast<int>(v);
  return true;
}


}  // namespace

int main(int argc, char** argv) {
  namespace log = tavrel::host::log;
  log::setProgram("tavrel-sim");
  using namespace tavrel;
  sim::SimOptions o;
  std::string mode, variables, passwordFile;
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the following argument and moves i past it, so the loop does not read the value as an
    // option. It must therefore be called exactly once for each option that has a value.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        log::line(a + " needs a value");
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--modbus" || a == "--mqtt") {
      // Dropping the two dashes leaves "modbus" or "mqtt", the names tested at the end of main. If
      // several modes are given, the last one wins.
      mode = a.substr(2);
      if (!splitAddress(value(), o.address, o.port)) {
        log::line(a + " wants [ADDRESS:]PORT");
        return 2;
      }
    } else if (a == "--modbus-rtu") {
      mode = "modbus-rtu";
      o.rtuDevice = value();
    } else if (a == "--baud" || a == "--data-bits" || a == "--stop-bits" || a == "--first-unit") {
      int v = std::atoi(value().c_str());
      // A reference to the chosen member, so the assignment below writes straight into the
      // options; --first-unit is the case left over.
      int& field = a == "--baud" ? o.serial.baud : a == "--data-bits" ? o.serial.dataBits
                 : a == "--stop-bits" ? o.serial.stopBits : o.firstUnit;
      field = v;
    } else if (a == "--parity") {
      std::string p = value();
      if (p != "N" && p != "E" && p != "O") {
        std::fprintf(stderr, "tavrel-sim: --parity wants N, E or O\n");
        return 2;
      }
      o.serial.parity = p[0];
    } else if (a == "--machine") {
      std::string bez = value();
      // The designation becomes part of variable names and MQTT topics. Letters and digits alone
      // keep out "/", "+" and "#", which have a meaning of their own in topics.
      if (!std::regex_match(bez, std::regex("^[A-Za-z0-9]{1,16}$"))) {
        log::line("a designation is 1..16 letters and digits");
        return 2;
      }
      o.machines.push_back({bez, 24});
    } else if (a == "--count") {
      count = std::atoi(value().c_str());
      if (count < 1 || count > 99) {
        log::line("--count wants 1..99");
        return 2;
      }
    } else if (a == "--variables") {
      variables = value();
    } else if (a == "--seed") {
      o.seed = static_cast<uint32_t>(std::strtoul(value().c_str(), nullptr, 10));
    } else if (a == "--float32") {
      o.map = io::RegisterMap::float32Defaults();
    } else if (a == "--prefix") {
      o.prefixBase = value();
    } else if (a == "--user") {
      o.user = value();
    } else if (a == "--password-file") {
      passwordFile = value();
    } else if (a == "--ca") {
      o.caFile = value();
    } else if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else {
      log::line("unknown option '" + a + "'");
      usage(stderr);
      return 2;
    }
  }
  if (mode.empty()) {
    usage(stderr);
    return 2;
  }
  for (int n = 1; n <= count; ++n) o.machines.push_back({"M" + std::to_string(n), 24});
  // The default machine comes in only when neither --machine nor --count has named one.
  if (o.machines.empty()) o.machines.push_back({"EX1", 24});
  if (!passwordFile.empty()) {
    std::ifstream in(passwordFile);
    // Only the first line counts, without its line break. An unreadable file leaves the password
    // empty and so ends in the same message as an empty one.
    std::getline(in, o.password);
    if (o.password.empty()) {
      log::line("the password file is empty or unreadable");
      return 2;
    }
  }

  ProcessImage image;
  if (!variables.empty()) {
    try {
      declareInstallationVariables(image, variables);
    } catch (const std::exception& e) {
      log::line(e.what());
      return 1;
    }
  }
  // Every zone variable the simulator needs, with plain start values where the file has none.
  for (const sim::Machine& m : o.machines) {
    for (int z = 1; z <= m.zones; ++z) {
      std::string s = io::zoneVariable(m.designation, "_heiz_s_", z);
      // The has tests here and below let values from the variables file win over these defaults.
      // The six elements match the fields 0 to 5 that imageSetPoints reads.
      if (!image.has(s))
        image.declare(s, Variant(std::vector<Variant>{Variant(200.0), Variant(10.0), Variant(10.0), Variant(8.0),
                                                      Variant(60.0), Variant(0.0)}));
      std::string l = io::zoneVariable(m.designation, "_heiz_l_", z);
      // Six zeros, because the servers read elements 0, 1, 4 and 5 of this array and would skip a
      // zone with a shorter one.
      if (!image.has(l)) image.declare(l, Variant(std::vector<Variant>(6, Variant(int16_t{0}))));
    }
    // Starts at 0, meaning that no new set-points are waiting for the controller.
    if (!image.has(io::markerVariable(m.designation))) image.declare(io::markerVariable(m.designation), Variant(int16_t{0}));
  }
  sim::Simulator simulator(image, o.machines, o.seed);

  std::signal(SIGINT, [](int) { g_stop = true; });
  std::signal(SIGTERM, [](int) { g_stop = true; });
  // Writing to a connection that the other side has closed then returns an error to the caller
  // instead of ending the whole program.
  std::signal(SIGPIPE, SIG_IGN);
  // mode was checked for being empty above and is set only to one of three names, so what is left
  // over at the end is MQTT.
  if (mode == "modbus-rtu") return sim::serveModbusRtu(image, simulator, o, g_stop);
  return mode == "modbus" ? sim::serveModbus(image, simulator, o, g_stop) : sim::serveMqtt(image, simulator, o, g_stop);
}
