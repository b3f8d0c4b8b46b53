// Runtime values to JSON and back, as the host's dumps, scripts and browser messages use them.
#pragma once

#include <nlohmann/json.hpp>

#include "platform/basic/Variant.h"

namespace tavrel::host {

// Numbers as JSON numbers (a Single by its shortest float text, so 0.1 stays 0.1),
// booleans as true/false, strings, Empty and Null as null, arrays element by element.
nlohmann::json toJson(const Variant& v);

// A script or client value: a whole number is Integer when it fits 16 bits, else Long
// (Double beyond 32 bits); another number Double; true/false Boolean; a string; null Null;
// an array of those. Throws std::invalid_argument for objects and nested arrays.
Variant fromJson(const nlohmann::json& j);

}  // namespace tavrel::host
