// The connections file: defaults, and every bad entry refused with its machine and field.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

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
}

TEST(ConfigTest, AMapMaySayFloat32WordOrderAndCoil) {
  auto m = parseConnections(R"({"machines": {"HR2": {"kind": "modbus-tcp", "map": {
      "format": "float32", "wordOrder": "low-first", "zones": 12, "inputBase": 100,
      "scale": {"actual": 0.5}, "marker": {"kind": "coil", "address": 3}}}}})",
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
      {R"({"machines": {"EX1": {"kind": "modbus-tcp", "map": {"format": "int32"}}}})", "\"format\""},
      {R"({"machines": {"EX1": {"kind": "modbus-tcp", "map": {"holdingStride": 2}}}})", "holding stride"},
      {R"({"machines": {"EX1": {"kind": "modbus-tcp", "map": {"scale": {"p": 0}}}}})", "\"p\" must be a number above 0"},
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

}  // namespace
}  // namespace tavrel::io
