/*
 * Appends JSON piece by piece to a string the caller owns. Each value, key and opening bracket
 * first goes through separate, which tells from the last character of the output whether a comma
 * is due, so no nesting state is kept. Closing brackets skip that step, and the caller must pair
 * them. Larger values use the same methods: value walks an array by calling itself, and key writes
 * its name through string.
 */
#include "platform/basic/JsonText.h"

#include <charconv>
#include <cmath>

#include "platform/basic/Variant.h"

namespace tavrel {

// A finished string ends in its closing quote, so a comma or bracket inside a text is not mistaken
// for structure. After "[1" the last character is 1 and a comma is due; after "[" none is.
void JsonText::separate() {
  if (m_out.empty()) return;
  char last = m_out.back();
  if (last != '{' && last != '[' && last != ':' && last != ',') m_out += ',';
}

JsonText& JsonText::open(char c) {
  separate();
  m_out += c;
  return *this;
}

JsonText& JsonText::null() {
  separate();
  m_out += "null";
  return *this;
}

JsonText& JsonText::boolean(bool v) {
  separate();
  m_out += v ? "true" : "false";
  return *this;
}

namespace {

// The shortest text that reads back as the same number.
template <class T>
void appendNumber(std::string& out, T v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

JsonText& JsonText::integer(int64_t v) {
  separate();
  appendNumber(m_out, v);
  return *this;
}

JsonText& JsonText::number(double v) {
  if (!std::isfinite(v)) return null();
  separate();
  appendNumber(m_out, v);
  return *this;
}

// Widening to double first would change the text: a Single 0.1 is written as 0.1 here, but as a
// double it would read 0.10000000149011612.
JsonText& JsonText::number(float v) {
  if (!std::isfinite(v)) return null();
  separate();
  appendNumber(m_out, v);
  return *this;
}

namespace {

// The length of the UTF-8 sequence at s[i], or 0 when the bytes there are none.
size_t sequence(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  if (n == 3 && ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) >= 0xA0))) return 0;  // overlong, surrogate
  if (n == 4 && ((c == 0xF0 && b(i + 1) < 0x90) || (c == 0xF4 && b(i + 1) >= 0x90))) return 0;  // overlong, past U+10FFFF
  return n;
}

}  // namespace

JsonText& JsonText::string(std::string_view v) {
  separate();
  m_out += '"';
  for (size_t i = 0; i < v.size(); ++i) {
    auto c = static_cast<unsigned char>(v[i]);
    switch (c) {
      case '"': m_out += "\\\""; continue;
      case '\\': m_out += "\\\\"; continue;
      case '\n': m_out += "\\n"; continue;
      case '\r': m_out += "\\r"; continue;
      case '\t': m_out += "\\t"; continue;
      case '\b': m_out += "\\b"; continue;
      case '\f': m_out += "\\f"; continue;
      default: break;
    }
    if (c < 0x20) {
      static const char hex[] = "0123456789abcdef";
      m_out += "\\u00";
      m_out += hex[c >> 4];
      m_out += hex[c & 15];
    } else if (c < 0x80) {
      m_out += static_cast<char>(c);
    } else if (size_t n = sequence(v, i)) {
      m_out.append(v.substr(i, n));
      i += n - 1;
    } else {
      // Just this one byte is replaced and the next is examined afresh, so a stray byte does not
      // swallow the text after it.
      m_out += "\xEF\xBF\xBD";
    }
  }
  m_out += '"';
  return *this;
}

JsonText& JsonText::value(const Variant& v) {
  switch (v.type()) {
    case VarType::Empty:
    // Empty and Null both become null, so a reader of the JSON cannot tell them apart.
    case VarType::Null: return null();
    case VarType::Boolean: return boolean(v.rawBool());
    case VarType::Integer: return integer(v.rawInteger());
    case VarType::Long: return integer(v.rawLong());
    case VarType::Single: return number(v.rawSingle());
    case VarType::Double: return number(v.rawDouble());
    case VarType::String: return string(v.rawString());
    case VarType::Array:
      beginArray();
      for (const Variant& item : v.items()) value(item);
      return endArray();
  }
  return null();
}

// The colon left as the last character is what keeps a comma from the value that follows.
JsonText& JsonText::key(std::string_view k) {
  string(k);
  m_out += ':';
  return *this;
}

}  // namespace tavrel
