// The installation's runtime variables: the settings the panel reads at construction and
// first display, and the zone variables of every machine, declared from a JSON file of the
// installation tree (Tavrel/variables.json).
//
// The file holds one object, {"variables": {name: value, ...}}. A value is
//   true / false            Boolean
//   a whole number          Integer when it fits 16 bits, else Long
//   a number with a point   Double (200.0 stays a Double)
//   "text"                  String
//   [v, v, ...]             Array of the elements, each by these rules
//   null                    Null
//   {"type": T, "value": v} the value converted to T: one of Boolean, Integer, Long, Single,
//                           Double, String, Null, Empty
#pragma once

#include <string>

#include "platform/runtime/VariableService.h"

namespace tavrel {

// Declares every variable of the file in the image (replacing values of the same names).
// A file that cannot be read or does not follow the format raises std::runtime_error naming
// the file and the offending entry; nothing of that file is declared then.
void declareInstallationVariables(ProcessImage& image, const std::string& file);

// The same for the file's content, for tests and fuzzing; `origin` names it in messages.
void declareInstallationVariablesFromText(ProcessImage& image, const std::string& content,
                                          const std::string& origin);

}  // namespace tavrel
