// JSON text written straight into a string: what a host sends of a control is made as text
// once, with no document tree in between. Commas come by themselves: a value or key that does
// not follow an opening bracket or a key gets one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel {

class Variant;

class JsonText {
 public:
  explicit JsonText(std::string& out) : m_out(out) {}

  JsonText& null();
  JsonText& boolean(bool v);
  JsonText& integer(int64_t v);
  // Numbers in their shortest text that reads back the same; what is no number is null.
  JsonText& number(double v);
  JsonText& number(float v);
  // A text with the escapes JSON needs; a byte that is no UTF-8 becomes U+FFFD.
  JsonText& string(std::string_view v);
  JsonText& value(const Variant& v);
  JsonText& key(std::string_view k);
  JsonText& beginObject() { return open('{'); }
  JsonText& endObject() { return close('}'); }
  JsonText& beginArray() { return open('['); }
  JsonText& endArray() { return close(']'); }

  std::string& out() { return m_out; }

 private:
  void separate();
  JsonText& open(char c);
  JsonText& close(char c) {
    m_out += c;
    return *this;
  }
  std::string& m_out;
};

}  // namespace tavrel
