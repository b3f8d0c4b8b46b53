// A variant kept in a third of the room: numbers (what set-points and row bookmarks are) in
// place, texts and arrays in a variant of their own on the heap. Reads back as the same
// Variant, type included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "platform/basic/Variant.h"

namespace tavrel {

// Pairs a type tag with a union and converts to and from Variant at its edges. The tag alone tells
// which union member is valid, and for a String or Array this object is the sole owner of the heap
// Variant. Copying therefore clones the box, while moving hands over the pointer.
class CompactVariant {
 public:
  CompactVariant() = default;
  CompactVariant(const Variant& v) { assign(v); }
  CompactVariant(const CompactVariant& o) : m_type(o.m_type), m_num(o.m_num) {
    // The initializer copied o's pointer, so it must be replaced by a box of our own, or both
    // destructors would delete the same one.
    if (o.boxed()) m_num.other = new Variant(*o.m_num.other);
  }
  // Marking the source Empty is what transfers ownership: its destructor then finds nothing to
  // delete.
  CompactVariant(CompactVariant&& o) noexcept : m_type(o.m_type), m_num(o.m_num) { o.m_type = VarType::Empty; }
  CompactVariant& operator=(const CompactVariant& o) {
    // The copy is complete before this object changes, so a failed allocation leaves the old value
    // intact.
    if (this != &o) *this = CompactVariant(o);
    return *this;
  }
  CompactVariant& operator=(CompactVariant&& o) noexcept {
    // The old value leaves in o and is freed when o is released, so no delete is needed here.
    std::swap(m_type, o.m_type);
    std::swap(m_num, o.m_num);
    return *this;
  }
  CompactVariant& operator=(const Variant& v) {
    // Leaves the type Empty, so if assign() throws while allocating, the destructor won't delete
    // the old box again.
    release();
    assign(v);
    return *this;
  }
  ~CompactVariant() { release(); }

  Variant get() const {
    switch (m_type) {
      case VarType::Empty: return Variant();
      case VarType::Null: return Variant::null();
      case VarType::Boolean: return Variant(m_num.b);
      case VarType::Integer: return Variant(m_num.i);
      case VarType::Long: return Variant::ofLong(m_num.l);
      case VarType::Single: return Variant(m_num.f);
      case VarType::Double: return Variant(m_num.d);
      default: return *m_num.other;
    }
  }
  operator Variant() const { return get(); }
  VarType type() const { return m_type; }
  bool isEmpty() const { return m_type == VarType::Empty; }

  // Agrees with ==: equal values of one type hash alike.
  size_t hash() const {
    // The odd factor gives each type its own start value, so an Integer 5 and a Long 5 hash
    // differently though their number hashes are equal.
    size_t h = static_cast<size_t>(m_type) * 0x9E3779B97F4A7C15u;
    switch (m_type) {
      case VarType::Boolean: return h ^ m_num.b;
      case VarType::Integer: return h ^ std::hash<int>{}(m_num.i);
      case VarType::Long: return h ^ std::hash<int>{}(m_num.l);
      case VarType::Single: return h ^ std::hash<float>{}(m_num.f);
      case VarType::Double: return h ^ std::hash<double>{}(m_num.d);
      case VarType::String: return h ^ std::hash<std::string>{}(m_num.other->rawString());
      // Arrays hash by count alone: two with a count of 24 but different contents collide, and ==
      // has to tell them apart.
      case VarType::Array: return h ^ static_cast<size_t>(m_num.other->count());
      default: return h;
    }
  }

  // Compares through get(), so Variant decides what is equal; for texts and arrays this copies
  // both boxes.
  friend bool operator==(const CompactVariant& a, const CompactVariant& b) { return a.get() == b.get(); }
  friend bool operator==(const CompactVariant& a, const Variant& b) { return a.get() == b; }

 private:
  bool boxed() const { return m_type == VarType::String || m_type == VarType::Array; }
  void release() {
    if (boxed()) delete m_num.other;
    m_type = VarType::Empty;
  }
  // Frees nothing, so any old box must be released first. An Integer 7 is stored as i = 7 with its
  // tag, and get() rebuilds it from i.
  void assign(const Variant& v) {
    const VarType t = v.type();
    switch (t) {
      case VarType::Empty:
      case VarType::Null: m_num.d = 0; break;
      case VarType::Boolean: m_num.b = v.rawBool(); break;
      case VarType::Integer: m_num.i = v.rawInteger(); break;
      case VarType::Long: m_num.l = v.rawLong(); break;
      case VarType::Single: m_num.f = v.rawSingle(); break;
      case VarType::Double: m_num.d = v.rawDouble(); break;
      default: m_num.other = new Variant(v); break;
    }
    // Set last, so the tag never announces a box before its allocation has succeeded.
    m_type = t;
  }
  VarType m_type = VarType::Empty;
  union {
    bool b;
    int16_t i;
    int32_t l;
    float f;
    double d;
    Variant* other;
  } m_num{};
};

}  // namespace tavrel
