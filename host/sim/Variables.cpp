// Reads the installation's variables file into the process image.
#include "host/sim/Variables.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrel {

namespace {

using nlohmann::json;

// Turns the JSON text of an installation's variables into Variants and declares them in the
// process image. The file reader hands its text to the text-based entry point, which parses it,
// checks the outer object and runs toVariant on each name/value pair; objects tagged with a type
// go on to typed. The helpers report a bad value by throwing BadEntry with the variable's name in
// it, and the entry point turns that into a runtime_error that names the file as well.
struct BadEntry : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Picks the narrowest type that holds the value: 32767 becomes an Integer, 32768 a Long, and
// 2147483648 throws. The range is tested before each cast because casting a double that is out of
// range is undefined.
Variant wholeNumber(double v, const std::string& what) {
  if (v >= -32768 && v <= 32767) return Variant(static_cast<int16_t>(v));
  if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max())
    return Variant::ofLong(static_cast<int32_t>(v));
  throw BadEntry(what + " is too large for a Long");
}

Variant toVariant(const json& j, const std::string& what);

Variant typed(const std::string& type, const json& v, const std::string& what) {
  auto number = [&]() {
    if (!v.is_number()) throw BadEntry(what + ": a " + type + " needs a number");
    return v.get<double>();
  };
  // Fetches the number and insists on a whole one within the limits, both ends included. For an
  // Integer, 3.0 passes since floor leaves it unchanged, while 3.5 and 32768 throw. The integer
  // casts below rely on this check.
  auto whole = [&](double lo, double hi) {
    double d = number();
    if (std::floor(d) != d || d < lo || d > hi)
      throw BadEntry(what + ": " + v.dump() + " is no " + type);
    return d;
  };
  if (type == "Boolean") {
    if (!v.is_boolean()) throw BadEntry(what + ": a Boolean needs true or false");
    return Variant(v.get<bool>());
  }
  if (type == "Integer") return Variant(static_cast<int16_t>(whole(-32768, 32767)));
  if (type == "Long") return Variant::ofLong(static_cast<int32_t>(whole(-2147483648.0, 2147483647.0)));
  if (type == "Single") return Variant(static_cast<float>(number()));
  if (type == "Double") return Variant(number());
  if (type == "String") {
    if (!v.is_string()) throw BadEntry(what + ": a String needs a text");
    return Variant(v.get<std::string>());
  }
  // The value given beside Null or Empty is not looked at, though toVariant still demands that the
  // member be there.
  if (type == "Null") return Variant::null();
  if (type == "Empty") return Variant();
  throw BadEntry(what + ": unknown type '" + type + "'");
}

Variant toVariant(const json& j, const std::string& what) {
  switch (j.type()) {
    case json::value_t::boolean: return Variant(j.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return wholeNumber(j.get<double>(), what);
    case json::value_t::number_float: return Variant(j.get<double>());
    case json::value_t::string: return Variant(j.get<std::string>());
    case json::value_t::null: return Variant::null();
    case json::value_t::array: {
      std::vector<Variant> items;
      // The index goes into the name, so a bad third element of 'a' is reported as 'a'[2], and
      // nested arrays add one index per level.
      for (size_t i = 0; i < j.size(); ++i)
        items.push_back(toVariant(j[i], what + "[" + std::to_string(i) + "]"));
      return Variant(std::move(items));
    }
    case json::value_t::object: {
      // The size test turns away an extra member, which would otherwise be dropped without a word.
      if (!j.contains("type") || !j["type"].is_string() || !j.contains("value") || j.size() != 2)
        throw BadEntry(what + ": an object value needs exactly \"type\" and \"value\"");
      return typed(j["type"].get<std::string>(), j["value"], what);
    }
    default: throw BadEntry(what + ": unsupported value");
  }
}

}  // namespace

void declareInstallationVariablesFromText(ProcessImage& image, const std::string& content,
                                          const std::string& origin) {
  json doc;
  try {
    doc = json::parse(content);
  } catch (const json::parse_error& e) {
    throw std::runtime_error("Variables file '" + origin + "' is no valid JSON: " + e.what());
  }
  if (!doc.is_object() || !doc.contains("variables") || !doc["variables"].is_object())
    throw std::runtime_error("Variables file '" + origin +
                             "' needs an object \"variables\" of name/value pairs");
  // Convert everything first, so that a bad entry declares nothing.
  std::vector<std::pair<std::string, Variant>> declared;
  for (const auto& [name, value] : doc["variables"].items()) {
    if (name.empty()) throw std::runtime_error("Variables file '" + origin + "': empty variable name");
    try {
      declared.emplace_back(name, toVariant(value, "'" + name + "'"));
    } catch (const BadEntry& e) {
      throw std::runtime_error("Variables file '" + origin + "': variable " + e.what());
    }
  }
  for (auto& [name, value] : declared) image.declare(name, std::move(value));
}

void declareInstallationVariables(ProcessImage& image, const std::string& file) {
  // Binary mode hands the bytes to the parser unchanged.
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("Variables file '" + file + "' cannot be opened");
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) throw std::runtime_error("Variables file '" + file + "' cannot be read");
  declareInstallationVariablesFromText(image, content.str(), file);
}

}  // namespace tavrel
