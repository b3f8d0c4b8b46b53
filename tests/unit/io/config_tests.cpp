// The connections file: defaults, and every bad entry refused with its machine and field.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/io/Config.h"

namespace tavrel::io {
namespace {

TEST(ConfigTest, DefaultsOfEachKind) {
  auto m = parseConnections(R"({"machines": {
      "EX1": {"kind": "sim"},
      "HR2": {"kind": "modbus-tcp", "port": 1502},
      "M3": {"kind": "mqtt"}}})",
                            "test");
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m["EX1"].kind, Kind::Sim);
  const ModbusSettings& mb = m["HR2"].modbus;
  EXPECT_EQ(mb.host, "127.0.0.1");
  EXPECT_EQ(mb.port, 1502);
  EXPECT_EQ(mb.unit, 1);
  EXPECT_EQ(mb.pollMs, 250);
  EXPECT_EQ(mb.timeoutMs, 250);
  EXPECT_EQ(mb.map.format, Format::Int16);
  EXPECT_EQ(mb.map.markerAddress, 1000);
  EXPECT_EQ(m["M3"].mqtt.prefix, "tavrel/M3");
  EXPECT_EQ(m["M3"].mqtt.port, 1883);
  EXPECT_EQ(m["HR2"].describe(), "modbus-tcp 127.0.0.1:1502 unit 1");
  EXPECT_EQ(m["M3"].ranges.actualMin, -200);
  EXPECT_EQ(m["M3"].ranges.actualMax, 1800);
  auto narrow = parseConnections(R"({"machines": {"EX1": {"kind": "mqtt", "actualRange": [0, 450.5]}}})", "test");
  EXPECT_EQ(narrow["EX1"].ranges.actualMin, 0);
  EXPECT_EQ(narrow["EX1"].ranges.actualMax, 450.5);
}

TEST(ConfigTest, AMapMaySayFloat32WordOrderAndCoil) {
  auto m = parseConnections(R"({"machines": {"HR2": {"kind": "modbus-tcp", "map": {
      "format": "float32", "wordOrder": "low-first", "zones": 12, "inputBase": 100,
      "scale": {"actual": 0.5}, "marker": {"kind": "coil", "address": 3, "handshake": "edge"}}}}})",
                            "test");
  const RegisterMap& map = m["HR2"].modbus.map;
  EXPECT_EQ(map.format, Format::Float32);
  EXPECT_EQ(map.wordOrder, WordOrder::LowFirst);
  EXPECT_EQ(map.zones, 12);
  EXPECT_EQ(map.faultAddress(1), 100);
  EXPECT_EQ(map.actualScale, 0.5);
  EXPECT_EQ(map.setPointScale[0], 1);  // float32 scales default to 1
  EXPECT_EQ(map.markerKind, MarkerKind::Coil);
  EXPECT_EQ(map.markerAddress, 3);
  EXPECT_EQ(map.markerHandshake, MarkerHandshake::Edge);
  EXPECT_EQ(m["HR2"].mappedZones(), 12);
}

TEST(ConfigTest, BadEntriesNameMachineAndField) {
  struct Case {
    const char* json;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"machines": {"EX1": {"kind": "profibus"}}})", "machine 'EX1': \"kind\" must be"},
      {R"({"machines": {"EX1": {"kind": "modbus-tcp", "port": 70000}}})", "\"port\" must be a whole number"},
      {R"({"machines": {"EX1": {"kind": "modbus-tcp", "pollMs": 5}}})", "\"pollMs\""},
      {R"({"machines": {"EX1": {"kind": "modbus-tcp", "host": "a b;rm"}}})", "\"host\" must be"},
      {R"({"machines": {"EX1": {"kind": "modbus-tcp", "prot": 1}}})", "unknown field \"prot\""},
      {R"({"machines": {"EX1": {"kind": "modbus-tcp", "map": {"format": "int64"}}}})", "\"format\""},
      {R"({"machines": {"EX1": {"kind": "modbus-tcp", "map": {"maxBlock": 126}}}})", "\"maxBlock\""},
      {R"({"machines": {"EX1": {"kind": "modbus-tcp", "actualRange": [400, 0]}}})", "\"actualRange\" must be [low, high]"},
      {R"({"machines": {"EX1": {"kind": "mqtt", "actualRange": [0]}}})", "\"actualRange\" must be [low, high]"},
      {R"({"machines": {"EX1": {"kind": "modbus-tcp", "map": {"values": {"setPoint": {"bit": 2}}}}}})",
       "unknown field \"bit\""},
      {R"({"machines": {"EX1": {"kind": "modbus-tcp", "map": {"values": {"actual": {"table": "coil"}}}}}})", "\"table\""},
      {R"({"machines": {"EX1": {"kind": "modbus-tcp", "map": {"values": {"p": {"address": 0}}}}}})",
       "set-point registers overlap: zone 1 setPoint and zone 1 p"},
      {R"({"machines": {"EX1": {"kind": "modbus-tcp", "map": {"zones": 2, "values": {"actual": {"addresses": [1]}}}}}})",
       "one address per zone"},
      {R"({"machines": {"EX1": {"kind": "modbus-tcp", "map": {"values": {"state": {"bit": 14, "bits": 3}}}}}})",
       "bit field does not fit"},
      {R"({"machines": {"EX1": {"kind": "modbus-rtu", "device": "/dev/../etc/passwd"}}})", "\"device\""},
      {R"({"machines": {"EX1": {"kind": "modbus-rtu", "device": "/dev/ttyS0", "parity": "X"}}})", "\"parity\""},
      {R"({"machines": {"EX1": {"kind": "modbus-rtu", "device": "/dev/ttyS0", "unit": 0}}})", "\"unit\""},
      {R"({"machines": {"EX1": {"kind": "modbus-tcp", "controllers": [{"unit": 1, "map": {"zones": 12}},
          {"unit": 2, "map": {"zones": 13}}]}}})", "serve 25 zones"},
      {R"({"machines": {"EX1": {"kind": "modbus-tcp", "controllers": [{"unit": 1}, {"unit": 1}]}}})",
       "is already another controller's"},
      {R"({"machines": {"EX1": {"kind": "modbus-tcp", "unit": 3}, "HR2": {"kind": "modbus-tcp", "unit": 3}}})",
       "machine 'HR2': unit 3 on modbus-tcp 127.0.0.1:502 is already machine 'EX1'"},
      {R"({"machines": {"EX1": {"kind": "modbus-rtu", "device": "/dev/ttyS0", "unit": 1},
          "HR2": {"kind": "modbus-rtu", "device": "/dev/ttyS0", "unit": 2, "baud": 9600}}})", "set up otherwise"},
      {R"({"machines": {"EX1": {"kind": "sim"}, "EX1": {"kind": "modbus-tcp"}}})", "\"EX1\" appears twice in \"machines\""},
      {R"({"machines": {"EX1": {"kind": "modbus-tcp", "port": 1, "port": 2}}})", "\"port\" appears twice in \"EX1\""},
      {R"({"machines": {"EX1": {"kind": "mqtt", "clientId": "a#b"}}})", "\"clientId\""},
      {R"({"machines": {"EX1": {"kind": "mqtt", "clientId": "a\u0000b"}}})", "\"clientId\""},
      {R"({"machines": {"EX1": {"kind": "mqtt", "clientId": "a/b"}}})", "\"clientId\""},
      {R"({"machines": {"EX1": {"kind": "modbus-tcp", "map": {"holdingStride": 2}}}})", "holding stride"},
      {R"({"machines": {"EX1": {"kind": "modbus-tcp", "map": {"scale": {"p": 0}}}}})", "\"p\" must be a number above 0"},
      {R"({"machines": {"EX1": {"kind": "modbus-tcp", "map": {"marker": {"handshake": "pulse"}}}}})",
       "\"handshake\" must be \"level\", \"edge\" or \"reset\""},
      {R"({"machines": {"EX1": {"kind": "mqtt", "prefix": "a/#"}}})", "\"prefix\""},
      {R"({"machines": {"EX1": {"kind": "mqtt", "passwordFile": "x"}}})", "needs a \"user\""},
      {R"({"machines": {"E X": {"kind": "sim"}}})", "letters and digits"},
      {R"({"machines": []})", "needs an object \"machines\""},
      {R"({"machines": )", "no valid JSON"},
  };
  for (const Case& c : cases) {
    try {
      parseConnections(c.json, "conn.json", [](const std::string& f) { return f; });
      ADD_FAILURE() << "accepted: " << c.json;
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("conn.json"), std::string::npos) << e.what();
    }
  }
}

TEST(ConfigTest, SerialLinesGatewaysAndControllers) {
  auto m = parseConnections(R"({"machines": {
      "EX1": {"kind": "modbus-rtu", "device": "/dev/ttyUSB0", "unit": 4},
      "HR2": {"kind": "modbus-rtu", "device": "/dev/ttyUSB0", "baud": 19200, "parity": "E", "unit": 5,
              "interFrameMs": 10, "retries": 2},
      "EX3": {"kind": "modbus-rtu-tcp", "host": "gw", "port": 4001,
              "map": {"format": "float32", "maxBlock": 100},
              "controllers": [{"unit": 1, "map": {"zones": 6}}, {"unit": 2, "map": {"zones": 6, "inputBase": 50}}]}}})",
                            "test");
  const ModbusSettings& a = m["EX1"].modbus;
  EXPECT_EQ(a.framing, Framing::Rtu);
  EXPECT_EQ(a.serial, (SerialLine{"/dev/ttyUSB0", 19200, 'E', 8, 1}));
  EXPECT_EQ(a.interFrameMs, 3);  // 3.5 characters of 11 bits at 19200 baud: 2.005 ms, whole ms up
  EXPECT_EQ(a.retries, 1);
  EXPECT_EQ(a.line(), m["HR2"].modbus.line());  // one line, one connection
  EXPECT_EQ(m["HR2"].modbus.interFrameMs, 10);
  EXPECT_EQ(m["EX1"].describe(), "modbus-rtu /dev/ttyUSB0 19200 8E1 unit 4");
  const ModbusSettings& g = m["EX3"].modbus;
  EXPECT_EQ(g.framing, Framing::RtuOverTcp);
  ASSERT_EQ(g.units().size(), 2u);
  EXPECT_EQ(g.zones(), 12);
  EXPECT_EQ(g.units()[1].first, 7);
  EXPECT_EQ(g.units()[1].map.format, Format::Float32);  // the machine's map, with the controller's own fields
  EXPECT_EQ(g.units()[1].map.maxBlock, 100);
  EXPECT_EQ(g.units()[1].map.faultAddress(1), 50);
  EXPECT_EQ(g.units()[0].map.faultAddress(1), 0);
  EXPECT_EQ(m["EX3"].describe(), "modbus-rtu-tcp gw:4001 units 1,2");
}

TEST(ConfigTest, AValueOfItsOwn) {
  auto m = parseConnections(R"({"machines": {"HR2": {"kind": "modbus-tcp", "map": {"zones": 2, "byteOrder": "low-first",
      "values": {"actual": {"table": "holding", "address": 500, "stride": 2, "type": "int32", "scale": 0.01,
                            "offset": -50, "wordOrder": "low-first"},
                 "state": {"address": 300, "stride": 1, "bit": 0},
                 "fault": {"addresses": [310, 320], "type": "uint16", "bit": 4, "bits": 3}}}}}})",
                            "test");
  const RegisterMap& map = m["HR2"].modbus.map;
  ValueLayout a = map.layout(kActual);
  EXPECT_EQ(a.table, Table::Holding);
  EXPECT_EQ(a.at(2), 502);
  EXPECT_EQ(a.type, Format::Int32);
  EXPECT_EQ(a.scale, 0.01);
  EXPECT_EQ(a.offset, -50);
  EXPECT_TRUE(a.byteSwap);  // the map's byte order, not said otherwise
  EXPECT_EQ(map.layout(kState).table, Table::Input);
  EXPECT_EQ(map.layout(kState).bits, 1);
  EXPECT_EQ(map.layout(kFault).at(2), 320);
  EXPECT_EQ(map.layout(kFault).bits, 3);
  EXPECT_EQ(map.layout(kOutput).at(1), 3);  // the layout's, untouched
}

TEST(ConfigTest, OnlyTheInstallationsMachines) {
  auto m = parseConnections(R"({"machines": {"Ex1": {"kind": "modbus-tcp"}}})", "conn.json");
  EXPECT_NO_THROW(requireInstalled(m, {"Ex1", "HR2"}, "conn.json"));
  try {
    requireInstalled(m, {"EX1", "HR2"}, "conn.json");
    ADD_FAILURE() << "a machine the installation lacks was taken";
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "Connections file 'conn.json', machine 'Ex1': the installation has no such machine "
                           "(its machines: EX1, HR2)");
  }
}

TEST(ConfigTest, PasswordFileMustBePrivateAndIsNeverShown) {
  auto dir = std::filesystem::temp_directory_path() / ("tavrel-io-config-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "mqtt.password";
  { std::ofstream(file) << "s3cret\n"; }
  auto resolve = [&](const std::string& name) { return (dir / name).string(); };
  const char* json = R"({"machines": {"M1": {"kind": "mqtt", "user": "panel", "passwordFile": "mqtt.password"}}})";
  ::chmod(file.c_str(), 0644);
  EXPECT_THROW(parseConnections(json, "c", resolve), ConfigError);
  ::chmod(file.c_str(), 0600);
  auto m = parseConnections(json, "c", resolve);
  EXPECT_EQ(m["M1"].mqtt.password, "s3cret");
  EXPECT_EQ(m["M1"].describe().find("s3cret"), std::string::npos);
  // A file name that leaves the tree is the resolver's to refuse.
  auto refusing = [](const std::string&) -> std::string { throw std::runtime_error("outside the tree"); };
  EXPECT_THROW(parseConnections(json, "c", refusing), ConfigError);
  std::filesystem::remove_all(dir);
}

TEST(ConfigTest, MissingFileMeansEveryMachineSimulated) {
  EXPECT_TRUE(loadConnections("/nonexistent/connections.json").empty());
}

// Every example of host/io/README.md is a connection file the host takes: an entry alone is
// put into a file of its own, a map into a Modbus machine's entry.
TEST(ConfigTest, TheReadmesExamplesAreTaken) {
  std::ifstream in(TAVREL_SOURCE_DIR "/host/io/README.md");
  ASSERT_TRUE(in) << "the README";
  std::stringstream all;
  all << in.rdbuf();
  std::string readme = all.str();
  auto dir = std::filesystem::temp_directory_path() / ("tavrel-io-readme-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "Host");
  for (const char* f : {"Host/mqtt.password", "Host/ca.pem", "Host/panel.pem", "Host/panel.key"}) {
    std::ofstream(dir / f) << "x\n";
    ::chmod((dir / f).c_str(), 0600);
  }
  auto resolve = [&](const std::string& name) { return (dir / name).string(); };
  int examples = 0;
  for (size_t at = readme.find("```json\n"); at != std::string::npos; at = readme.find("```json\n", at)) {
    at += 8;
    std::string block = readme.substr(at, readme.find("```", at) - at);
    std::string doc = block.rfind("{", 0) == 0   ? block
                      : block.rfind("\"map\"", 0) == 0 ? R"({"machines": {"EX1": {"kind": "modbus-tcp", )" + block + "}}}"
                                                      : R"({"machines": {)" + block + "}}";
    SCOPED_TRACE(block);
    EXPECT_NO_THROW(parseConnections(doc, "README", resolve));
    ++examples;
  }
  EXPECT_GE(examples, 5);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavrel::io
