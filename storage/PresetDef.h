// The preset record of one set-point: its limits, their absolute bounds and its access level.
#pragma once

#include <algorithm>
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
  // The columns of its row that could not be read ("Min, Pass"), empty for a sound row. Such
  // a record is never written back, and its set-point is for level 5 only until repaired.
  std::string Defekt;
  // The numbers as the read found them in the file. A save writes only the fields that differ
  // from them, so that it never undoes what another writer saved since; each panel's copy
  // carries the values of its own read.
  struct Stand {
    double abs_min = 0, abs_max = 0, Min = 0, Max = 0;
    int16_t offset_or_bitno = 0, Pass = 0;
  };
  Stand Gelesen;

  // The access level that editing the set-point needs.
  int16_t Sperrstufe() const { return Defekt.empty() ? Pass : std::max<int16_t>(Pass, 5); }
  void merkeGelesen() { Gelesen = {abs_min, abs_max, Min, Max, offset_or_bitno, Pass}; }
  // The record with the numbers of its read.
  PresetDef wieGelesen() const {
    PresetDef r = *this;
    r.abs_min = Gelesen.abs_min, r.abs_max = Gelesen.abs_max, r.Min = Gelesen.Min, r.Max = Gelesen.Max;
    r.offset_or_bitno = Gelesen.offset_or_bitno, r.Pass = Gelesen.Pass;
    return r;
  }
};

}  // namespace tavrel
