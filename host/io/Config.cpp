// Reads Tavrel/connections.json.
#include "host/io/Config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

namespace tavrel::io {

namespace {

using nlohmann::json;

struct Fields {
  const json& obj;
  std::string where;
  std::set<std::string> known;

  bool has(const std::string& k) {
    known.insert(k);
    return obj.contains(k);
  }
  [[noreturn]] void fail(const std::string& field, const std::string& what) const {
    throw ConfigError(where + ": \"" + field + "\" " + what);
  }
  int integer(const std::string& k, int lo, int hi, int def) {
    if (!has(k)) return def;
    const json& v = obj[k];
    if (!v.is_number_integer() || v.get<long long>() < lo || v.get<long long>() > hi)
      fail(k, "must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
    return static_cast<int>(v.get<long long>());
  }
  double positive(const std::string& k, double def) {
    if (!has(k)) return def;
    const json& v = obj[k];
    if (!v.is_number() || !(v.get<double>() > 0) || !std::isfinite(v.get<double>())) fail(k, "must be a number above 0");
    return v.get<double>();
  }
  std::string text(const std::string& k, const std::string& def) {
    if (!has(k)) return def;
    if (!obj[k].is_string()) fail(k, "must be a text");
    return obj[k].get<std::string>();
  }
  const json* object(const std::string& k) {
    if (!has(k)) return nullptr;
    if (!obj[k].is_object()) fail(k, "must be an object");
    return &obj[k];
  }
  void noOthers() const {
    for (const auto& [k, v] : obj.items())
      if (!known.count(k)) throw ConfigError(where + ": unknown field \"" + k + "\"");
  }
};

std::string hostName(Fields& f, const std::string& def) {
  std::string h = f.text("host", def);
  static const std::regex ok(R"(^[A-Za-z0-9.:\-]{1,253}$)");
  if (!std::regex_match(h, ok)) f.fail("host", "must be a host name or address");
  return h;
}

RegisterMap parseMap(const json* j, const std::string& where) {
  RegisterMap m;
  if (!j) return m;
  Fields f{*j, where + " map", {}};
  std::string format = f.text("format", "int16");
  if (format == "float32") m = RegisterMap::float32Defaults();
  else if (format != "int16") f.fail("format", "must be \"int16\" or \"float32\"");
  std::string order = f.text("wordOrder", "high-first");
  if (order == "low-first") m.wordOrder = WordOrder::LowFirst;
  else if (order != "high-first") f.fail("wordOrder", "must be \"high-first\" or \"low-first\"");
  m.zones = f.integer("zones", 1, 24, m.zones);
  m.holdingBase = f.integer("holdingBase", 0, 65535, m.holdingBase);
  m.holdingStride = f.integer("holdingStride", 1, 65535, m.holdingStep());
  m.inputBase = f.integer("inputBase", 0, 65535, m.inputBase);
  m.inputStride = f.integer("inputStride", 1, 65535, m.inputStep());
  m.maxFault = f.integer("maxFault", 0, 32767, m.maxFault);
  m.maxGap = f.integer("maxGap", 0, 125, m.maxGap);
  if (const json* s = f.object("scale")) {
    Fields sf{*s, where + " map scale", {}};
    static const char* const names[] = {"setPoint", "lowerTolerance", "upperTolerance", "p", "i", "d"};
    for (size_t i = 0; i < kSetPointFields; ++i) m.setPointScale[i] = sf.positive(names[i], m.setPointScale[i]);
    m.actualScale = sf.positive("actual", m.actualScale);
    m.outputScale = sf.positive("output", m.outputScale);
    sf.noOthers();
  }
  if (const json* mk = f.object("marker")) {
    Fields mf{*mk, where + " map marker", {}};
    std::string kind = mf.text("kind", "holding");
    if (kind == "coil") m.markerKind = MarkerKind::Coil;
    else if (kind != "holding") mf.fail("kind", "must be \"holding\" or \"coil\"");
    m.markerAddress = mf.integer("address", 0, 65535, m.markerAddress);
    mf.noOthers();
  }
  f.noOthers();
  if (std::string p = m.problem(); !p.empty()) throw ConfigError(where + " map: " + p);
  return m;
}

std::string readSecret(const std::string& file, const std::string& where) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) throw ConfigError(where + ": the password file cannot be read");
  // A password readable by every user of the computer is no secret: refuse it.
  if (st.st_mode & (S_IRWXG | S_IRWXO))
    throw ConfigError(where + ": the password file must be readable by its owner only (chmod 600)");
  std::ifstream in(file, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  if (s.empty()) throw ConfigError(where + ": the password file is empty");
  return s;
}

}  // namespace

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Sim: return "sim";
    case Kind::ModbusTcp: return "modbus-tcp";
    case Kind::Mqtt: return "mqtt";
  }
  return "?";
}

std::string MachineConnection::describe() const {
  switch (kind) {
    case Kind::Sim: return "sim";
    case Kind::ModbusTcp:
      return "modbus-tcp " + modbus.host + ":" + std::to_string(modbus.port) + " unit " + std::to_string(modbus.unit);
    case Kind::Mqtt:
      return "mqtt " + mqtt.host + ":" + std::to_string(mqtt.port) + " " + mqtt.prefix +
             (mqtt.caFile.empty() ? "" : " tls") + (mqtt.user.empty() ? "" : " user " + mqtt.user);
  }
  return "?";
}

std::map<std::string, MachineConnection> parseConnections(const std::string& content, const std::string& origin,
                                                          const std::function<std::string(const std::string&)>& resolve) {
  json doc;
  try {
    doc = json::parse(content);
  } catch (const json::parse_error& e) {
    throw ConfigError("Connections file '" + origin + "' is no valid JSON: " + e.what());
  }
  if (!doc.is_object() || !doc.contains("machines") || !doc["machines"].is_object())
    throw ConfigError("Connections file '" + origin + "' needs an object \"machines\"");
  static const std::regex designation(R"(^[A-Za-z0-9]{1,16}$)");
  std::map<std::string, MachineConnection> out;
  for (const auto& [bez, entry] : doc["machines"].items()) {
    std::string where = "Connections file '" + origin + "', machine '" + bez + "'";
    if (!std::regex_match(bez, designation)) throw ConfigError(where + ": a designation is 1..16 letters and digits");
    if (!entry.is_object()) throw ConfigError(where + ": must be an object");
    Fields f{entry, where, {}};
    MachineConnection c;
    c.designation = bez;
    std::string kind = f.text("kind", "");
    if (kind == "sim") {
      c.kind = Kind::Sim;
    } else if (kind == "modbus-tcp") {
      c.kind = Kind::ModbusTcp;
      ModbusSettings& m = c.modbus;
      m.host = hostName(f, m.host);
      m.port = f.integer("port", 1, 65535, m.port);
      m.unit = f.integer("unit", 0, 255, m.unit);
      m.pollMs = f.integer("pollMs", 20, 60000, m.pollMs);
      m.timeoutMs = f.integer("timeoutMs", 10, 60000, m.pollMs);
      m.map = parseMap(f.object("map"), where);
    } else if (kind == "mqtt") {
      c.kind = Kind::Mqtt;
      MqttSettings& q = c.mqtt;
      q.host = hostName(f, q.host);
      q.port = f.integer("port", 1, 65535, q.port);
      q.prefix = f.text("prefix", "tavrel/" + bez);
      static const std::regex topic(R"(^[A-Za-z0-9_\-./]{1,200}$)");
      if (!std::regex_match(q.prefix, topic) || q.prefix.back() == '/')
        f.fail("prefix", "must be letters, digits and _-./, not ending in /");
      q.clientId = f.text("clientId", "tavrel-host-" + bez + "-" + std::to_string(::getpid()));
      q.user = f.text("user", "");
      q.confirmMs = f.integer("confirmMs", 100, 60000, q.confirmMs);
      q.keepAlive = f.integer("keepAlive", 5, 3600, q.keepAlive);
      auto inTree = [&](const std::string& field, const std::string& name) {
        if (!resolve) f.fail(field, "cannot be used here");
        try {
          return resolve(name);
        } catch (const std::exception& e) {
          f.fail(field, std::string("is no file of the installation tree: ") + e.what());
        }
      };
      std::string pw = f.text("passwordFile", "");
      if (!pw.empty()) {
        if (q.user.empty()) f.fail("passwordFile", "needs a \"user\"");
        q.password = readSecret(inTree("passwordFile", pw), where);
      }
      if (const json* tls = f.object("tls")) {
        Fields tf{*tls, where + " tls", {}};
        std::string ca = tf.text("ca", "");
        if (ca.empty()) tf.fail("ca", "names the broker's CA certificate file");
        q.caFile = inTree("tls", ca);
        tf.noOthers();
      }
    } else {
      f.fail("kind", "must be \"sim\", \"modbus-tcp\" or \"mqtt\"");
    }
    f.noOthers();
    out[bez] = std::move(c);
  }
  return out;
}

std::map<std::string, MachineConnection> loadConnections(const std::string& file,
                                                         const std::function<std::string(const std::string&)>& resolve) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream content;
  content << in.rdbuf();
  return parseConnections(content.str(), file, resolve);
}

}  // namespace tavrel::io
