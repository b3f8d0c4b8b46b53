// The preset record of one set-point: its limits, their absolute bounds and its access level.
#pragma once

#include <cstdint>
#include <string>

#include "platform/basic/Variant.h"

namespace tavrel {

struct PresetDef {
  Variant Bookmark;  // identity of the database row it was read from
  std::string var_name;
  int16_t offset_or_bitno = 0;
  double abs_min = 0;
  double abs_max = 0;
  double Min = 0;
  double Max = 0;
  int16_t Pass = 0;
};

}  // namespace tavrel
