// Reading the table PRESET_DEFS of a legacy Access (.mdb) file.
#pragma once

#include <string>
#include <vector>

#include "Preset.h"

namespace presets {

// The rows in the file's order; empty columns stay empty. `warnings` gets one line per row
// with an empty column. Throws Failure when the file or its table cannot be read.
std::vector<Row> readAccess(const std::string& path, std::vector<std::string>& warnings);

}  // namespace presets
