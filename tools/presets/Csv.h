// Preset rows as CSV: a header naming the eight columns (in any order), one row per line,
// fields quoted as RFC 4180 does; UTF-8.
#pragma once

#include <string>
#include <vector>

#include "Preset.h"

namespace presets {

// The CSV text of rows, header first; an empty column is an empty field.
std::string toCsv(const std::vector<Row>& rows);

// Reads and checks every row of a CSV text. On any bad row nothing is returned: `errors`
// gets one "NAME:LINE: reason" per problem, each naming the line where the row starts.
std::vector<Row> fromCsv(const std::string& text, const std::string& name, std::vector<std::string>& errors);

// The shortest text that reads back as the same double ("150", "-5.5", "0.25").
std::string numberText(double v);

}  // namespace presets
