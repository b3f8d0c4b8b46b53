// The preset record of one set-point: its limits, their absolute bounds and its access level.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/basic/Variant.h"
#include "storage/CompactVariant.h"
#include "storage/Interned.h"

namespace tavrel {

struct PresetDef {
  CompactVariant Bookmark;  // identity of the database row it was read from
  SharedText var_name;
  int16_t offset_or_bitno = 0;
  int16_t Pass = 0;
  double abs_min = 0;
  double abs_max = 0;
  double Min = 0;
  double Max = 0;
  // The columns of its row that could not be read ("Min, Pass"), empty for a sound row. Such
  // a record is never written back, and its set-point is for level 5 only until repaired.
  SharedText Defekt;
  // The numbers as the read found them in the file. A save writes only the fields that differ
  // from them, so that it never undoes what another writer saved since; each panel's copy
  // carries the values of its own read (shared while equal: every station reads the same).
  struct Stand {
    double abs_min = 0, abs_max = 0, Min = 0, Max = 0;
    int16_t offset_or_bitno = 0, Pass = 0;
    bool operator==(const Stand&) const = default;
  };
  struct StandHash {
    size_t operator()(const Stand& s) const {
      size_t h = std::hash<int32_t>{}(s.offset_or_bitno * 65536 + s.Pass);
      for (double d : {s.abs_min, s.abs_max, s.Min, s.Max}) h = h * 1000003u ^ std::hash<double>{}(d);
      return h;
    }
  };
  const Stand& Gelesen() const { return m_gelesen ? *m_gelesen : leer(); }

  // The access level that editing the set-point needs.
  int16_t Sperrstufe() const { return Defekt.empty() ? Pass : std::max<int16_t>(Pass, 5); }
  void merkeGelesen() { m_gelesen = interned<Stand, StandHash>({abs_min, abs_max, Min, Max, offset_or_bitno, Pass}); }
  // The record with the numbers of its read.
  PresetDef wieGelesen() const {
    PresetDef r = *this;
    const Stand& g = Gelesen();
    r.abs_min = g.abs_min, r.abs_max = g.abs_max, r.Min = g.Min, r.Max = g.Max;
    r.offset_or_bitno = g.offset_or_bitno, r.Pass = g.Pass;
    return r;
  }

 private:
  static const Stand& leer() {
    static const Stand none;
    return none;
  }
  std::shared_ptr<const Stand> m_gelesen;  // null: all zero, as never read
};

}  // namespace tavrel
