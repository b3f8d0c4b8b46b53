/*
 * Builds, reads and compares variants. The type tag tells which union field, string or array holds
 * the value, so constructors and factories set both together and readers go by the tag. Array
 * calls check the tag, then the index, and raise a runtime error before touching an element.
 * Copies of an array variant share one vector until set() writes.
 */
#include "platform/basic/Variant.h"

#include "platform/basic/RuntimeError.h"

namespace tavrel {

const char* typeName(VarType t) {
  switch (t) {
    case VarType::Empty: return "Empty";
    case VarType::Null: return "Null";
    case VarType::Boolean: return "Boolean";
    case VarType::Integer: return "Integer";
    case VarType::Long: return "Long";
    case VarType::Single: return "Single";
    case VarType::Double: return "Double";
    case VarType::String: return "String";
    case VarType::Array: return "Variant()";
  }
  return "Unknown";
}

// 32767 becomes an Integer and 32768 a Long; ofLong() gives a Long whatever the size.
Variant::Variant(int v) {
  if (v >= INT16_MIN && v <= INT16_MAX) {
    m_type = VarType::Integer;
    m_num.i = static_cast<int16_t>(v);
  } else {
    m_type = VarType::Long;
    m_num.l = v;
  }
}

Variant::Variant(std::vector<Variant> items)
    : m_type(VarType::Array), m_arr(std::make_shared<std::vector<Variant>>(std::move(items))) {}

Variant Variant::null() {
  Variant v;
  v.m_type = VarType::Null;
  return v;
}

Variant Variant::ofLong(int32_t l) {
  Variant v;
  v.m_type = VarType::Long;
  v.m_num.l = l;
  return v;
}

bool Variant::isNumeric() const {
  switch (m_type) {
    case VarType::Boolean:
    case VarType::Integer:
    case VarType::Long:
    case VarType::Single:
    case VarType::Double: return true;
    default: return false;
  }
}

const std::string& Variant::rawString() const {
  static const std::string empty;
  // The static empty string lets a reference be returned even when no text is held.
  return m_str ? *m_str : empty;
}

int Variant::count() const {
  if (!isArray()) raise(Err::TypeMismatch);
  return static_cast<int>(m_arr->size());
}

const Variant& Variant::at(int i) const {
  if (!isArray()) raise(Err::TypeMismatch);
  if (i < 0 || i >= static_cast<int>(m_arr->size())) raise(Err::SubscriptOutOfRange);
  return (*m_arr)[static_cast<size_t>(i)];
}

void Variant::set(int i, Variant v) {
  if (!isArray()) raise(Err::TypeMismatch);
  if (i < 0 || i >= static_cast<int>(m_arr->size())) raise(Err::SubscriptOutOfRange);
  // Another variant may hold the same vector, so it is cloned before the write and the other keeps
  // its old element.
  if (m_arr.use_count() > 1) m_arr = std::make_shared<std::vector<Variant>>(*m_arr);
  (*m_arr)[static_cast<size_t>(i)] = std::move(v);
}

const std::vector<Variant>& Variant::items() const {
  if (!isArray()) raise(Err::TypeMismatch);
  return *m_arr;
}

bool Variant::operator==(const Variant& o) const {
  // No conversion takes place: Integer 5 and Double 5 are unequal.
  if (m_type != o.m_type) return false;
  switch (m_type) {
    case VarType::Empty:
    case VarType::Null: return true;
    case VarType::Boolean: return m_num.b == o.m_num.b;
    case VarType::Integer: return m_num.i == o.m_num.i;
    case VarType::Long: return m_num.l == o.m_num.l;
    case VarType::Single: return m_num.f == o.m_num.f;
    case VarType::Double: return m_num.d == o.m_num.d;
    case VarType::String: return rawString() == o.rawString();
    // One shared vector equals itself without a walk, even with a NaN inside.
    case VarType::Array: return m_arr == o.m_arr || *m_arr == *o.m_arr;
  }
  return false;
}

}  // namespace tavrel
