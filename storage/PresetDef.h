// The preset record of one set-point: its limits, their absolute bounds and its access level.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/basic/RuntimeError.h"
#include "platform/basic/Shared.h"
#include "platform/basic/Variant.h"
#include "storage/CompactVariant.h"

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
    size_t hash() const {
      return hashAll(static_cast<size_t>(static_cast<uint16_t>(offset_or_bitno)) << 16 | static_cast<uint16_t>(Pass), abs_min,
                     abs_max, Min, Max);
    }
  };
  const Stand& Gelesen() const { return *m_gelesen; }

  // Every field alike, the read numbers included (records shared between panels).
  friend bool operator==(const PresetDef& a, const PresetDef& b) {
    return a.Bookmark == b.Bookmark && a.var_name == b.var_name && a.offset_or_bitno == b.offset_or_bitno &&
           a.Pass == b.Pass && a.abs_min == b.abs_min && a.abs_max == b.abs_max && a.Min == b.Min && a.Max == b.Max &&
           a.Defekt == b.Defekt && a.Gelesen() == b.Gelesen();
  }
  size_t hash() const {
    return hashAll(Bookmark.hash(), var_name, Stand{abs_min, abs_max, Min, Max, offset_or_bitno, Pass}.hash(), Defekt,
                   m_gelesen);
  }

  // The access level that editing the set-point needs.
  int16_t Sperrstufe() const { return Defekt.empty() ? Pass : std::max<int16_t>(Pass, 5); }
  void merkeGelesen() { m_gelesen = Shared<Stand>({abs_min, abs_max, Min, Max, offset_or_bitno, Pass}); }
  // The record with the numbers of its read.
  PresetDef wieGelesen() const {
    PresetDef r = *this;
    const Stand& g = Gelesen();
    r.abs_min = g.abs_min, r.abs_max = g.abs_max, r.Min = g.Min, r.Max = g.Max;
    r.offset_or_bitno = g.offset_or_bitno, r.Pass = g.Pass;
    return r;
  }

 private:
  Shared<Stand> m_gelesen;  // all zero while never read
};

// A page's records, each shared with every panel that holds an equal one: a read costs
// nothing, set() and change() find the shared copy of the new record. Access through the
// non-const operator() gives the slot a record of its own, kept from then on, so that a
// reference to it stays valid (tests and tools; the panel itself reads with at()).
template <int Lo, int Hi>
class SharedPresets {
  static_assert(Hi >= Lo);

 public:
  static constexpr int lower = Lo;
  static constexpr int upper = Hi;
  static constexpr std::size_t size() { return Hi - Lo + 1; }

  const PresetDef& at(int i) const {
    const Slot& s = m_slots[offset(i)];
    return s.own ? *s.own : *s.shared;
  }
  const PresetDef& operator()(int i) const { return at(i); }
  PresetDef& operator()(int i) {
    Slot& s = m_slots[offset(i)];
    if (!s.own) {
      s.own = std::make_unique<PresetDef>(at(i));
      s.shared = Shared<PresetDef>();
    }
    return *s.own;
  }
  void set(int i, const PresetDef& r) {
    Slot& s = m_slots[offset(i)];
    if (s.own) *s.own = r;
    else s.shared = Shared<PresetDef>(r);
  }
  // The record changed by `edit` (which may raise: then the record stays as it was).
  template <class Edit>
  void change(int i, Edit&& edit) {
    PresetDef r = at(i);
    edit(r);
    set(i, r);
  }

  class const_iterator {
   public:
    const_iterator(const SharedPresets* a, int i) : m_a(a), m_i(i) {}
    const PresetDef& operator*() const { return m_a->at(m_i); }
    const_iterator& operator++() { return ++m_i, *this; }
    bool operator==(const const_iterator& o) const { return m_i == o.m_i; }

   private:
    const SharedPresets* m_a;
    int m_i;
  };
  const_iterator begin() const { return {this, Lo}; }
  const_iterator end() const { return {this, Hi + 1}; }

 private:
  struct Slot {
    Shared<PresetDef> shared;  // the all-zero record until set
    std::unique_ptr<PresetDef> own;
  };
  static std::size_t offset(int i) {
    if (i < Lo || i > Hi) raise(Err::SubscriptOutOfRange);
    return static_cast<std::size_t>(i - Lo);
  }
  std::array<Slot, size()> m_slots{};
};

}  // namespace tavrel
