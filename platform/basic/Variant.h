// The runtime's variant: the value type of process variables, control values and by-name
// properties, with the conversion and arithmetic rules of the classic automation runtime.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

enum class VarType : uint8_t { Empty, Null, Boolean, Integer, Long, Single, Double, String, Array };

const char* typeName(VarType t);

class Variant {
 public:
  Variant() = default;                                // Empty
  Variant(bool v) : m_type(VarType::Boolean) { m_num.b = v; }
  Variant(int16_t v) : m_type(VarType::Integer) { m_num.i = v; }
  // A plain int is typed like a literal: Integer when it fits 16 bits, Long otherwise.
  Variant(int v);
  Variant(float v) : m_type(VarType::Single) { m_num.f = v; }
  Variant(double v) : m_type(VarType::Double) { m_num.d = v; }
  Variant(std::string v) : m_type(VarType::String), m_str(std::make_shared<std::string>(std::move(v))) {}
  Variant(std::string_view v) : Variant(std::string(v)) {}
  Variant(const char* v) : Variant(std::string(v)) {}
  Variant(std::vector<Variant> items);

  static Variant null();
  static Variant ofLong(int32_t v);

  VarType type() const { return m_type; }
  bool isEmpty() const { return m_type == VarType::Empty; }
  bool isNull() const { return m_type == VarType::Null; }
  bool isArray() const { return m_type == VarType::Array; }
  bool isString() const { return m_type == VarType::String; }
  bool isNumeric() const;  // Boolean, Integer, Long, Single, Double

  // Raw access; the caller has checked the type (conversions are in Convert.h).
  bool rawBool() const { return m_num.b; }
  int16_t rawInteger() const { return m_num.i; }
  int32_t rawLong() const { return m_num.l; }
  float rawSingle() const { return m_num.f; }
  double rawDouble() const { return m_num.d; }
  const std::string& rawString() const;

  // Array access, indexed from 0. A non-array raises Type mismatch, an index outside
  // the array Subscript out of range. The element is shared until written (copy on write).
  int count() const;
  const Variant& at(int i) const;
  void set(int i, Variant v);
  const std::vector<Variant>& items() const;

  // Strict equality of type and value (arrays element by element); for tests and change marks.
  bool operator==(const Variant& o) const;

 private:
  VarType m_type = VarType::Empty;
  union {
    bool b;
    int16_t i;
    int32_t l;
    float f;
    double d;
  } m_num{};
  std::shared_ptr<const std::string> m_str;
  std::shared_ptr<std::vector<Variant>> m_arr;
};

}  // namespace tavrel
