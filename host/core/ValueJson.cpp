/*
 * Converts between the runtime's Variant and JSON. toJson walks arrays recursively, while fromJson
 * accepts one array level and hands each element to scalarFromJson. A round trip keeps the value
 * but not always the type: Empty comes back as Null, a Single as Double and a small Long as
 * Integer.
 */
#include "host/core/ValueJson.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace tavrel::host {

namespace {

// Widening 0.1f directly would give 0.10000000149011612; printing the shortest float text "0.1"
// and reading it back as a double gives 0.1.
double shortestOfFloat(float f) {
  if (!std::isfinite(f)) return f;
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

Variant scalarFromJson(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return Variant::null();
    case nlohmann::json::value_t::boolean: return Variant(j.get<bool>());
    case nlohmann::json::value_t::string: return Variant(j.get<std::string>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: {
      // Large unsigned values leave here, before the signed read below, which would wrap those
      // above INT64_MAX. So 3000000000 becomes a Double, while 40000 goes on and becomes a Long.
      if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(INT32_MAX))
        return Variant(static_cast<double>(j.get<uint64_t>()));
      int64_t v = j.get<int64_t>();
      if (v >= INT16_MIN && v <= INT16_MAX) return Variant(static_cast<int16_t>(v));
      if (v >= INT32_MIN && v <= INT32_MAX) return Variant::ofLong(static_cast<int32_t>(v));
      return Variant(static_cast<double>(v));
    }
    // The JSON spelling decides: 5.0 arrives as a float and stays Double, though 5 becomes
    // Integer.
    case nlohmann::json::value_t::number_float: return Variant(j.get<double>());
    default: throw std::invalid_argument("a value must be a number, true/false, a string, null or an array of those");
  }
}

}  // namespace

nlohmann::json toJson(const Variant& v) {
  switch (v.type()) {
    case VarType::Empty:
    case VarType::Null: return nullptr;
    case VarType::Boolean: return v.rawBool();
    case VarType::Integer: return v.rawInteger();
    case VarType::Long: return v.rawLong();
    case VarType::Single: return shortestOfFloat(v.rawSingle());
    // JSON has no infinity or NaN, so these become null.
    case VarType::Double: return std::isfinite(v.rawDouble()) ? nlohmann::json(v.rawDouble()) : nlohmann::json(nullptr);
    case VarType::String: return v.rawString();
    case VarType::Array: {
      nlohmann::json a = nlohmann::json::array();
      for (const Variant& item : v.items()) a.push_back(toJson(item));
      return a;
    }
  }
  return nullptr;
}

Variant fromJson(const nlohmann::json& j) {
  if (!j.is_array()) return scalarFromJson(j);
  std::vector<Variant> items;
  items.reserve(j.size());
  for (const auto& e : j) {
    if (e.is_array()) throw std::invalid_argument("an array element can not be an array");
    items.push_back(scalarFromJson(e));
  }
  return Variant(std::move(items));
}

}  // namespace tavrel::host
