// One row of PRESET_DEFS as the tool moves it around; an empty column is nullopt.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace presets {

struct Row {
  std::string machine_type;
  std::string var_name;
  std::optional<double> offset_or_bitno, abs_min, abs_max, Min, Max, Pass;
};

// A failure the tool reports as its message and answers with exit code 1.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The columns of a CSV file, in the order export writes them.
inline const std::vector<std::string> kColumns = {"machine_type", "var_name", "offset_or_bitno", "abs_min",
                                                  "abs_max",      "Min",      "Max",             "Pass"};

// The set-point variable of a zone: "Ch1." + BEZ + "_T_heizung<.m" + BEZ + "_heiz_s_" + zone + ">".
inline std::string setPointVariable(const std::string& machine, int zone) {
  return "Ch1." + machine + "_T_heizung<.m" + machine + "_heiz_s_" + std::to_string(zone) + ">";
}

}  // namespace presets
