// Reads Tavrel/connections.json.
#include "host/io/Config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

namespace tavrel::io {

namespace {

using nlohmann::json;

// Reads one JSON object field by field. Every getter goes through has(), which notes the name in
// known, so that noOthers() can refuse what nobody asked for. obj is a reference: the JSON must
// outlive the reader. where opens each error message.
struct Fields {
  const json& obj;
  std::string where;
  std::set<std::string> known;

  // Notes the name even when the field is absent. It must come before obj[k], since looking up a
  // missing key in a const json object is undefined.
  bool has(const std::string& k) {
    known.insert(k);
    return obj.contains(k);
  }
  // Never returns, so callers need no value or return statement after it.
  [[noreturn]] void fail(const std::string& field, const std::string& what) const {
    throw ConfigError(where + ": \"" + field + "\" " + what);
  }
  // An absent field gives def without the range check, so a caller may pass a default outside
  // lo..hi to mean "not given". A present null is no absence: it fails as a wrong type.
  int integer(const std::string& k, int lo, int hi, int def) {
    if (!has(k)) return def;
    const json& v = obj[k];
    // Compared as long long before the cast: 4294967297 would turn into 1 as an int and pass. A
    // number written as 5.0 is a float to the JSON library and is refused too.
    if (!v.is_number_integer() || v.get<long long>() < lo || v.get<long long>() > hi)
      fail(k, "must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
    return static_cast<int>(v.get<long long>());
  }
  double positive(const std::string& k, double def) {
    if (!has(k)) return def;
    const json& v = obj[k];
    // The negated comparison refuses zero and negative numbers, and NaN as well.
    if (!v.is_number() || !(v.get<double>() > 0) || !std::isfinite(v.get<double>())) fail(k, "must be a number above 0");
    return v.get<double>();
  }
  std::string text(const std::string& k, const std::string& def) {
    if (!has(k)) return def;
    if (!obj[k].is_string()) fail(k, "must be a text");
    return obj[k].get<std::string>();
  }
  // Null means the field is absent, so that a caller can leave its defaults alone. The pointer
  // leads into obj and lives only as long as that.
  const json* object(const std::string& k) {
    if (!has(k)) return nullptr;
    if (!obj[k].is_object()) fail(k, "must be an object");
    return &obj[k];
  }
  // Call it last: a field asked for afterwards would count as unknown. Fields asked for only under
  // some condition are refused whenever the condition does not hold.
  void noOthers() const {
    for (const auto& [k, v] : obj.items())
      if (!known.count(k)) throw ConfigError(where + ": unknown field \"" + k + "\"");
  }
};

// The default is matched as well, so an empty default makes the host a required field. Colons pass
// for IPv6 addresses; spaces and slashes do not.
std::string hostName(Fields& f, const std::string& def) {
  std::string h = f.text("host", def);
  static const std::regex ok(R"(^[A-Za-z0-9.:\-]{1,253}$)");
  if (!std::regex_match(h, ok)) f.fail("host", "must be a host name or address");
  return h;
}

// The default travels as its name through the same comparison as a given text, so an absent field
// comes back as def.
Format formatField(Fields& f, const std::string& k, Format def) {
  std::string t = f.text(k, formatName(def));
  for (Format x : {Format::Int16, Format::Uint16, Format::Int32, Format::Uint32, Format::Float32})
    if (t == formatName(x)) return x;
  f.fail(k, "must be \"int16\", \"uint16\", \"int32\", \"uint32\" or \"float32\"");
}

// Serves both "wordOrder" and "byteOrder"; callers that keep a bool for the byte order compare the
// result with LowFirst.
WordOrder orderField(Fields& f, const std::string& k, WordOrder def) {
  std::string o = f.text(k, def == WordOrder::HighFirst ? "high-first" : "low-first");
  if (o == "low-first") return WordOrder::LowFirst;
  if (o != "high-first") f.fail(k, "must be \"high-first\" or \"low-first\"");
  return WordOrder::HighFirst;
}

// Unlike positive(), takes zero and negative numbers, as an offset may be either.
double numberField(Fields& f, const std::string& k, double def) {
  if (!f.has(k)) return def;
  const json& v = f.obj[k];
  if (!v.is_number() || !std::isfinite(v.get<double>())) f.fail(k, "must be a number");
  return v.get<double>();
}

// A value's own entry: what it does not say, it keeps from the map's layout.
ValueLayout parseValue(const json& j, const std::string& where, int field, ValueLayout v) {
  // v came in as a copy of the map's layout for this value, so each getter below passes the
  // present member as its default and an absent field changes nothing.
  Fields f{j, where, {}};
  std::string table = f.text("table", v.table == Table::Holding ? "holding" : "input");
  if (table == "holding") v.table = Table::Holding;
  else if (table == "input") v.table = Table::Input;
  else f.fail("table", "must be \"holding\" or \"input\"");
  v.address = f.integer("address", 0, 65535, v.address);
  v.stride = f.integer("stride", 0, 65535, v.stride);
  // A given list replaces the inherited one as a whole. Its length is not compared with the number
  // of zones here.
  if (f.has("addresses")) {
    const json& a = j["addresses"];
    if (!a.is_array()) f.fail("addresses", "must be a list of register addresses, one per zone");
    v.addresses.clear();
    for (const json& x : a) {
      if (!x.is_number_integer() || x.get<long long>() < 0 || x.get<long long>() > 65535)
        f.fail("addresses", "must be a list of register addresses 0..65535, one per zone");
      v.addresses.push_back(static_cast<int>(x.get<long long>()));
    }
  }
  // Kept because the rule for the scale below depends on the change of type: an int16 map with
  // scale 0.1 and a value of type "float32" gives scale 1, unless the value names a scale itself.
  // A map that is float32 already keeps its scale.
  Format before = v.type;
  v.type = formatField(f, "type", v.type);
  // A float carries its own unit: the layout's integer scale does not follow it there.
  if (v.type == Format::Float32 && before != Format::Float32 && !j.contains("scale")) v.scale = 1;
  v.wordOrder = orderField(f, "wordOrder", v.wordOrder);
  v.byteSwap = orderField(f, "byteOrder", v.byteSwap ? WordOrder::LowFirst : WordOrder::HighFirst) == WordOrder::LowFirst;
  if (f.has("scale")) {
    const json& sc = j["scale"];
    // A negative scale is accepted here, while the map's own "scale" entries must be above 0.
    if (!sc.is_number() || sc.get<double>() == 0 || !std::isfinite(sc.get<double>())) f.fail("scale", "must be a number other than 0");
    v.scale = sc.get<double>();
  }
  v.offset = numberField(f, "offset", v.offset);
  // Only the values from kFault on may be cut out of a register by bits; for those before it "bit"
  // stays unasked and noOthers() refuses it. "bits" is likewise known only once there is a bit,
  // and a "bit" alone, say 3, means a width of 1.
  if (field >= kFault) {
    v.bit = f.integer("bit", 0, 31, v.bit);
    if (v.bit >= 0) v.bits = f.integer("bits", 1, 32, 1);
  }
  f.noOthers();
  return v;
}

// Turns a "map" object into a register map; a null j gives the built-in defaults. The order
// matters: the format comes first because it may replace the whole map, and the single values come
// last because they start from what the map says by then.
RegisterMap parseMap(const json* j, const std::string& where) {
  RegisterMap m;
  if (!j) return m;
  Fields f{*j, where + " map", {}};
  Format format = formatField(f, "format", Format::Int16);
  // Replaces all of m, so nothing may be read into m before this line.
  if (format == Format::Float32) m = RegisterMap::float32Defaults();
  m.format = format;
  m.wordOrder = orderField(f, "wordOrder", m.wordOrder);
  m.byteSwap = orderField(f, "byteOrder", WordOrder::HighFirst) == WordOrder::LowFirst;
  m.zones = f.integer("zones", 1, 24, m.zones);
  m.holdingBase = f.integer("holdingBase", 0, 65535, m.holdingBase);
  // The default is the step the map works out for itself, so after this line the stride is a
  // definite number even when the file gives none.
  m.holdingStride = f.integer("holdingStride", 1, 65535, m.holdingStep());
  m.inputBase = f.integer("inputBase", 0, 65535, m.inputBase);
  m.inputStride = f.integer("inputStride", 1, 65535, m.inputStep());
  m.maxFault = f.integer("maxFault", 0, 32767, m.maxFault);
  m.maxGap = f.integer("maxGap", 0, 125, m.maxGap);
  m.maxBlock = f.integer("maxBlock", 2, 125, m.maxBlock);
  if (const json* s = f.object("scale")) {
    Fields sf{*s, where + " map scale", {}};
    static const char* const names[] = {"setPoint", "lowerTolerance", "upperTolerance", "p", "i", "d"};
    // names must stand in the order of the set-point fields, since the index i links the two.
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
    std::string hs = mf.text("handshake", "level");
    if (hs == "edge") m.markerHandshake = MarkerHandshake::Edge;
    else if (hs == "reset") m.markerHandshake = MarkerHandshake::Reset;
    else if (hs != "level") mf.fail("handshake", "must be \"level\", \"edge\" or \"reset\"");
    mf.noOthers();
  }
  if (const json* vs = f.object("values")) {
    Fields vf{*vs, where + " map values", {}};
    // m.layout(i) is taken from the map as read so far, so format, orders, bases, strides and
    // scales must all be set before this loop. A value without an entry gets no custom layout.
    for (int i = 0; i < kZoneValues; ++i)
      if (const json* one = vf.object(kValueNames[i]))
        m.custom[static_cast<size_t>(i)] =
            parseValue(*one, where + " map values " + kValueNames[i], i, m.layout(i));
    vf.noOthers();
  }
  f.noOthers();
  // The getters check each field alone; problem() judges the finished map, and its text goes to
  // the user as the error.
  if (std::string p = m.problem(); !p.empty()) throw ConfigError(where + " map: " + p);
  return m;
}

// A pair [low, high] of numbers, low below high.
std::pair<double, double> range(Fields& f, const std::string& k, std::pair<double, double> def) {
  if (!f.has(k)) return def;
  const json& v = f.obj[k];
  // The size is checked before the elements are touched. Equal ends are refused too: [20, 20]
  // fails, [0, 400] passes.
  if (!v.is_array() || v.size() != 2 || !v[0].is_number() || !v[1].is_number() || !(v[0].get<double>() < v[1].get<double>()) ||
      !std::isfinite(v[0].get<double>()) || !std::isfinite(v[1].get<double>()))
    f.fail(k, "must be [low, high], two numbers with low below high");
  return {v[0].get<double>(), v[1].get<double>()};
}

// A topic template: levels of letters, digits and _-., {prefix} anywhere, and {zone} or
// {zone2} as a whole level exactly once where the topic is a zone's.
std::string topicTemplate(Fields& f, const std::string& k, const std::string& def, bool zoned) {
  std::string t = f.text(k, def);
  // A level is either one placeholder or plain characters, never a mix: "zone{zone}" fails. The
  // MQTT wildcards + and # are not among the characters, nor is an empty level, so a leading,
  // trailing or double slash fails as well.
  static const std::regex level(R"(^(\{prefix\}|\{zone\}|\{zone2\}|[A-Za-z0-9_\-.]+)$)");
  int zones = 0;
  size_t from = 0;
  while (true) {
    size_t slash = t.find('/', from);
    std::string l = t.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    if (!std::regex_match(l, level)) f.fail(k, "levels are {prefix}, {zone}, {zone2} or letters, digits and _-.");
    // Adds 1 for a level that is a zone placeholder. "{prefix}/{zone}/live" ends with zones at 1;
    // "{zone}/{zone2}" ends at 2 and is refused.
    zones += l == "{zone}" || l == "{zone2}";
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  if (zoned && zones != 1) f.fail(k, "needs {zone} or {zone2} once, as a level of its own");
  if (!zoned && zones) f.fail(k, "is no zone's topic: no {zone}");
  return t;
}

// The empty default does not match the pattern, so a missing "device" is reported like a bad one.
// The text returned also names the line when machines are compared for sharing it.
std::string devicePath(Fields& f) {
  std::string d = f.text("device", "");
  static const std::regex ok(R"(^/[A-Za-z0-9_.\-/]{1,200}$)");
  if (!std::regex_match(d, ok) || d.find("..") != std::string::npos || d.find("//") != std::string::npos)
    f.fail("device", "must be the serial device's absolute path, such as \"/dev/ttyUSB0\"");
  return d;
}

// Fills c.modbus from the machine's fields. Only the fields of the framing in use are asked for,
// so "baud" on a TCP machine or "host" on a serial one ends as an unknown field in the caller's
// noOthers().
void parseModbus(Fields& f, Kind kind, MachineConnection& c, const std::string& where) {
  ModbusSettings& m = c.modbus;
  m.framing = kind == Kind::ModbusRtu ? Framing::Rtu : kind == Kind::ModbusRtuTcp ? Framing::RtuOverTcp : Framing::Tcp;
  if (m.framing == Framing::Rtu) {
    SerialLine& s = m.serial;
    s.device = devicePath(f);
    s.baud = f.integer("baud", 300, 4000000, s.baud);
    std::string parity = f.text("parity", "E");
    if (parity != "N" && parity != "E" && parity != "O") f.fail("parity", "must be \"N\", \"E\" or \"O\"");
    s.parity = parity[0];
    s.dataBits = f.integer("dataBits", 7, 8, s.dataBits);
    s.stopBits = f.integer("stopBits", 1, 2, s.stopBits);
    // Three and a half characters of quiet between frames, at least the 1.75 ms of fast lines.
    int charBits = 1 + s.dataBits + (s.parity == 'N' ? 0 : 1) + s.stopBits;
    // With 8E1 a character has 11 bits: at 9600 baud 3.5 characters take 4.01 ms, rounded up to 5;
    // at 115200 baud they take 0.33 ms and the floor of 2 applies. This is only the default for
    // "interFrameMs", which is read further down and may override it.
    m.interFrameMs = std::max(2, static_cast<int>(std::ceil(3.5 * charBits * 1000.0 / s.baud)));
  } else {
    m.host = hostName(f, m.host);
    m.port = f.integer("port", 1, 65535, m.port);
  }
  // On a serial line 0 is the broadcast address, which no controller answers.
  int lowestUnit = m.framing == Framing::Tcp ? 0 : 1;
  m.pollMs = f.integer("pollMs", 20, 60000, m.pollMs);
  m.timeoutMs = f.integer("timeoutMs", 10, 60000, m.pollMs);
  m.interFrameMs = f.integer("interFrameMs", 0, 1000, m.interFrameMs);
  m.retries = f.integer("retries", 0, 5, m.retries);
  const json* map = f.object("map");
  if (f.has("controllers")) {
    const json& list = f.obj["controllers"];
    if (!list.is_array() || list.empty() || list.size() > 24) f.fail("controllers", "must be a list of 1..24 controllers");
    // A machine gives its unit either once or per controller; with both it would be unclear which
    // one counts.
    if (f.has("unit")) f.fail("unit", "goes into each controller when there are \"controllers\"");
    int first = 1;
    for (size_t i = 0; i < list.size(); ++i) {
      std::string w = where + " controller " + std::to_string(i + 1);
      if (!list[i].is_object()) throw ConfigError(w + ": must be an object");
      Fields cf{list[i], w, {}};
      Controller ctl;
      ctl.unit = cf.integer("unit", lowestUnit, 247, 1);
      // The default of 1 above only keeps integer() quiet; a controller without a "unit" is
      // refused here.
      if (!cf.has("unit")) cf.fail("unit", "is needed for each controller");
      // The controller's map is the machine's with what the controller's own says.
      json merged = map ? *map : json::object();
      // A JSON merge patch: objects are merged key by key, lists are replaced whole and a null
      // removes the key. With {"zones": 4, "holdingBase": 100} for the machine and {"holdingBase":
      // 200} for the controller, the result has 4 zones and base 200.
      if (const json* own = cf.object("map")) merged.merge_patch(*own);
      ctl.map = parseMap(&merged, w);
      // Zones are numbered through the controllers in list order, from 1. With 8 and 4 zones the
      // first controller starts at 1 and the second at 9; first ends at 13, so first - 1 is the
      // total of 12 checked after the loop. Reordering the list therefore renumbers the machine's
      // zones.
      ctl.first = first;
      first += ctl.map.zones;
      // Runs before the push_back, so a controller is not compared with itself.
      for (const Controller& o : m.controllers)
        if (o.unit == ctl.unit) cf.fail("unit", std::to_string(ctl.unit) + " is already another controller's");
      cf.noOthers();
      m.controllers.push_back(std::move(ctl));
    }
    if (first - 1 > 24) f.fail("controllers", "serve " + std::to_string(first - 1) + " zones; a machine has at most 24");
    // unit and map repeat the first controller here; units() gives the full list.
    m.unit = m.controllers.front().unit;
    m.map = m.controllers.front().map;
  } else {
    m.unit = f.integer("unit", lowestUnit, m.framing == Framing::Tcp ? 255 : 247, m.unit);
    m.map = parseMap(map, where);
  }
}

// Checks the file's mode before reading: 0600 passes, 0640 and 0644 do not. Line ends at the end
// of the file are cut, as editors add them; spaces and inner line ends stay part of the password.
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

// The names are those parseConnections accepts for "kind"; change both together. Without a default
// case a compiler can warn when a new kind is left out.
const char* kindName(Kind k) {
  switch (k) {
    case Kind::Sim: return "sim";
    case Kind::ModbusTcp: return "modbus-tcp";
    case Kind::Mqtt: return "mqtt";
    case Kind::ModbusRtu: return "modbus-rtu";
    case Kind::ModbusRtuTcp: return "modbus-rtu-tcp";
  }
  return "?";
}

// A simulated machine has no map to count, so it answers with the full 24 zones.
int MachineConnection::mappedZones() const {
  switch (kind) {
    case Kind::ModbusTcp:
    case Kind::ModbusRtu:
    case Kind::ModbusRtuTcp: return modbus.zones();
    case Kind::Mqtt: return mqtt.zones;
    default: return 24;
  }
}

// Gives both ways of configuring a machine the same shape: without a list, the single unit becomes
// one controller whose zones start at 1. Callers can loop over the result without asking which
// form the file used.
std::vector<Controller> ModbusSettings::units() const {
  if (!controllers.empty()) return controllers;
  return {Controller{unit, 1, map}};
}

int ModbusSettings::zones() const {
  int n = 0;
  for (const Controller& c : units()) n += c.map.zones;
  return n;
}

// Doubles as the key by which parseConnections finds machines sharing a connection. The baud rate
// and the other serial settings are left out on purpose: with them in the key, two machines
// setting up one device differently would look like two lines and the conflict would go unnoticed.
std::string ModbusSettings::line() const {
  switch (framing) {
    case Framing::Rtu: return "modbus-rtu " + serial.device;
    case Framing::RtuOverTcp: return "modbus-rtu-tcp " + host + ":" + std::to_string(port);
    case Framing::Tcp: break;
  }
  return "modbus-tcp " + host + ":" + std::to_string(port);
}

// Gives texts such as "modbus-rtu /dev/ttyUSB0 19200 8E1 unit 1" or "mqtt broker:8883 tavrel/EX1
// tls user op". The MQTT password is not part of it.
std::string MachineConnection::describe() const {
  switch (kind) {
    case Kind::Sim: return "sim";
    case Kind::ModbusTcp:
    case Kind::ModbusRtu:
    case Kind::ModbusRtuTcp: {
      std::string d = modbus.line();
      if (kind == Kind::ModbusRtu)
        d += " " + std::to_string(modbus.serial.baud) + " " + std::to_string(modbus.serial.dataBits) +
             modbus.serial.parity + std::to_string(modbus.serial.stopBits);
      auto units = modbus.units();
      d += units.size() == 1 ? " unit " : " units ";
      for (size_t i = 0; i < units.size(); ++i) d += (i ? "," : "") + std::to_string(units[i].unit);
      return d;
    }
    case Kind::Mqtt:
      return "mqtt " + mqtt.host + ":" + std::to_string(mqtt.port) + " " + mqtt.prefix +
             (mqtt.caFile.empty() ? "" : mqtt.certFile.empty() ? " tls" : " mutual tls") + (mqtt.user.empty() ? "" : " user " + mqtt.user);
  }
  return "?";
}

// Works in three passes: the JSON is parsed with a check for repeated keys, each machine is read
// and validated alone, then the Modbus machines are compared with each other. The first problem
// raises ConfigError, so a caller gets all machines or none. resolve turns a file name from the
// configuration into a path; it may be empty as long as no machine names a file.
std::map<std::string, MachineConnection> parseConnections(const std::string& content, const std::string& origin,
                                                          const std::function<std::string(const std::string&)>& resolve) {
  json doc;
  // JSON lets a key appear twice and the last one win: a second "EX1" would silently replace
  // the first, so every object's keys are told apart while reading.
  struct Level {
    std::string name;
    std::set<std::string> keys;
    std::string last;
  };
  // One entry per object still open. last is the key whose value is being read, and it names the
  // object that starts next: for two "EX1" under "machines" the message says "EX1" appears twice
  // in "machines".
  std::vector<Level> levels;
  json::parser_callback_t unique = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      levels.push_back({levels.empty() ? std::string("the file") : "\"" + levels.back().last + "\"", {}, {}});
    } else if (event == json::parse_event_t::object_end) {
      if (!levels.empty()) levels.pop_back();
    } else if (event == json::parse_event_t::key && !levels.empty()) {
      std::string k = parsed.get<std::string>();
      if (!levels.back().keys.insert(k).second)
        throw ConfigError("Connections file '" + origin + "': \"" + k + "\" appears twice in " + levels.back().name);
      levels.back().last = k;
    }
    // True keeps the parsed element; false would drop it from the document.
    return true;
  };
  try {
    doc = json::parse(content, unique);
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
    } else if (kind == "modbus-tcp" || kind == "modbus-rtu" || kind == "modbus-rtu-tcp") {
      c.kind = kind == "modbus-tcp" ? Kind::ModbusTcp : kind == "modbus-rtu" ? Kind::ModbusRtu : Kind::ModbusRtuTcp;
      parseModbus(f, c.kind, c, where);
    } else if (kind == "mqtt") {
      c.kind = Kind::Mqtt;
      MqttSettings& q = c.mqtt;
      q.host = hostName(f, q.host);
      q.port = f.integer("port", 1, 65535, q.port);
      q.prefix = f.text("prefix", "tavrel/" + bez);
      static const std::regex topic(R"(^[A-Za-z0-9_\-./]{1,200}$)");
      // back() is reached only after the pattern matched, so the prefix is not empty there.
      if (!std::regex_match(q.prefix, topic) || q.prefix.back() == '/')
        f.fail("prefix", "must be letters, digits and _-./, not ending in /");
      // Remembered separately, because the default filled in next can no longer be told from a
      // given id.
      q.clientIdGiven = f.has("clientId");
      // The process id keeps two hosts with the same machine apart: an MQTT broker drops the older
      // connection when a second client arrives with the same id.
      q.clientId = f.text("clientId", "tavrel-host-" + bez + "-" + std::to_string(::getpid()));
      // The id is part of the host's own topic: no wildcard, no level separator, no NUL.
      static const std::regex clientId(R"(^[A-Za-z0-9_.\-]{1,64}$)");
      if (!std::regex_match(q.clientId, clientId)) f.fail("clientId", "must be 1..64 letters, digits and _-.");
      q.user = f.text("user", "");
      q.confirmMs = f.integer("confirmMs", 100, 60000, q.confirmMs);
      q.keepAlive = f.integer("keepAlive", 5, 3600, q.keepAlive);
      q.zones = f.integer("zones", 1, 24, q.zones);
      q.periodMs = f.integer("periodMs", 10, 600000, q.periodMs);
      // The default 0 lies below the permitted minimum of 10, so 0 can only mean that the file
      // gives no age.
      q.maxAgeMs = f.integer("maxAgeMs", 10, 3600000, 0);
      q.commandQos = f.integer("commandQos", 0, 2, q.commandQos);
      if (f.has("commandRetain")) {
        if (!entry["commandRetain"].is_boolean()) f.fail("commandRetain", "must be true or false");
        q.commandRetain = entry["commandRetain"].get<bool>();
      }
      if (const json* t = f.object("topics")) {
        Fields tf{*t, where + " topics", {}};
        q.layout.live = topicTemplate(tf, "live", q.layout.live, true);
        q.layout.state = topicTemplate(tf, "state", q.layout.state, true);
        q.layout.command = topicTemplate(tf, "command", q.layout.command, true);
        q.layout.status = topicTemplate(tf, "status", q.layout.status, false);
        tf.noOthers();
      }
      if (const json* fl = f.object("fields")) {
        Fields ff{*fl, where + " fields", {}};
        static const char* const ours[] = {"fault", "state",  "actual",         "output",         "setPoint",
                                           "lowerTolerance", "upperTolerance", "p", "i", "d", "id", "deadline"};
        static const std::regex name(R"(^[A-Za-z0-9_\-]{1,64}$)");
        std::set<std::string> taken;
        for (const char* o : ours) {
          // The default is the field's own name, and it takes part in the check for duplicates.
          // Renaming only "p" to "i" therefore fails, as "i" still has that name, while swapping
          // the two works. Only names that differ go into layout.fields.
          std::string n = ff.text(o, o);
          if (!std::regex_match(n, name)) ff.fail(o, "must be 1..64 letters, digits and _-");
          if (!taken.insert(n).second) ff.fail(o, "names a field that another one names too");
          if (n != o) q.layout.fields[o] = n;
        }
        ff.noOthers();
      }
      // Every file named in the configuration goes through resolve; its exception is turned into a
      // ConfigError that names the field and the machine.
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
        // The user must have been read by now, which is why "user" stands further up.
        if (q.user.empty()) f.fail("passwordFile", "needs a \"user\"");
        q.password = readSecret(inTree("passwordFile", pw), where);
      }
      if (const json* tls = f.object("tls")) {
        Fields tf{*tls, where + " tls", {}};
        std::string ca = tf.text("ca", "");
        if (ca.empty()) tf.fail("ca", "names the broker's CA certificate file");
        q.caFile = inTree("tls", ca);
        std::string cert = tf.text("cert", ""), key = tf.text("key", "");
        // Either both or neither: the error names the one that is missing. With neither, TLS runs
        // with the CA certificate alone and the host shows no certificate of its own.
        if (cert.empty() != key.empty()) tf.fail(cert.empty() ? "cert" : "key", "goes with \"cert\" and \"key\" both");
        if (!cert.empty()) {
          q.certFile = inTree("tls", cert);
          // The host's private key is a secret like the password: its owner's only.
          q.keyFile = inTree("tls", key);
          struct stat st {};
          if (::stat(q.keyFile.c_str(), &st) != 0) tf.fail("key", "cannot be read");
          if (st.st_mode & (S_IRWXG | S_IRWXO)) tf.fail("key", "must be readable by its owner only (chmod 600)");
        }
        tf.noOthers();
      }
    } else {
      f.fail("kind", "must be \"sim\", \"modbus-tcp\", \"modbus-rtu\", \"modbus-rtu-tcp\" or \"mqtt\"");
    }
    // For a simulated machine "actualRange" is not asked for, so giving it there is an unknown
    // field.
    if (c.kind != Kind::Sim) {
      auto a = range(f, "actualRange", {c.ranges.actualMin, c.ranges.actualMax});
      c.ranges.actualMin = a.first, c.ranges.actualMax = a.second;
    }
    // Has to follow all the branches above: it also catches fields that belong to another kind,
    // such as "prefix" on a Modbus machine.
    f.noOthers();
    out[bez] = std::move(c);
  }
  // Machines on one line share its connection: they must agree on how it is set up, and a
  // unit id answers for one controller only.
  std::map<std::string, std::pair<std::string, int>> unitsOnLine;  // "line#unit" -> machine
  // Points into out, which must not change while this map is in use.
  std::map<std::string, const MachineConnection*> lines;
  for (const auto& [bez, c] : out) {
    if (!isModbus(c.kind)) continue;
    std::string where = "Connections file '" + origin + "', machine '" + bez + "'";
    std::string line = c.modbus.line();
    // first is true for the first machine on the line; later ones get that machine in it and are
    // compared with it. Only serial lines have settings to compare.
    auto [it, first] = lines.emplace(line, &c);
    if (!first && c.kind == Kind::ModbusRtu && !(it->second->modbus.serial == c.modbus.serial))
      throw ConfigError(where + ": " + c.modbus.serial.device + " is set up otherwise for machine '" +
                        it->second->designation + "' (baud, parity, data and stop bits must agree)");
    for (const Controller& ctl : c.modbus.units()) {
      // A machine's own controllers were already checked for distinct units, so a clash here is
      // with another machine. If EX1 has units 1 and 2 and EX2 on the same line has unit 2, the
      // error is raised for EX2 and names EX1.
      auto [u, fresh] = unitsOnLine.emplace(line + "#" + std::to_string(ctl.unit), std::make_pair(bez, ctl.unit));
      if (!fresh)
        throw ConfigError(where + ": unit " + std::to_string(ctl.unit) + " on " + line + " is already machine '" +
                          u->second.first + "'");
    }
  }
  return out;
}

// Checks one direction only: each connection needs an installed machine, but an installed machine
// may go without a connection. Stops at the first stranger and lists the installed names, to make
// a typing error easy to spot.
void requireInstalled(const std::map<std::string, MachineConnection>& connections,
                      const std::vector<std::string>& installed, const std::string& origin) {
  for (const auto& [bez, c] : connections) {
    if (std::find(installed.begin(), installed.end(), bez) != installed.end()) continue;
    std::string list;
    for (const std::string& m : installed) list += (list.empty() ? "" : ", ") + m;
    throw ConfigError("Connections file '" + origin + "', machine '" + bez +
                      "': the installation has no such machine (its machines: " + (list.empty() ? "none" : list) + ")");
  }
}

std::map<std::string, MachineConnection> loadConnections(const std::string& file,
                                                         const std::function<std::string(const std::string&)>& resolve) {
  std::ifstream in(file, std::ios::binary);
  // A file that cannot be opened counts as no connections at all, not as an error. An empty file
  // that does open is different: it is no valid JSON and raises ConfigError.
  if (!in) return {};
  std::ostringstream content;
  content << in.rdbuf();
  return parseConnections(content.str(), file, resolve);
}

}  // namespace tavrel::io
