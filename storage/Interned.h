// Immutable values shared by every holder of an equal one: the preset records of a page are
// the same for every station showing it, so each keeps a pointer instead of its own copy.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tavrel {

// The one shared copy of `value` among those alive now (made if there is none). Values no
// longer held by anyone are swept from the table as it grows.
template <class T, class Hash = std::hash<T>>
std::shared_ptr<const T> interned(const T& value) {
  static std::mutex lock;
  static std::unordered_map<T, std::weak_ptr<const T>, Hash> table;
  static size_t sweepAt = 256;
  std::lock_guard guard(lock);
  auto& slot = table[value];
  if (auto held = slot.lock()) return held;
  auto made = std::make_shared<const T>(value);
  slot = made;
  if (table.size() >= sweepAt) {
    std::erase_if(table, [](const auto& entry) { return entry.second.expired(); });
    sweepAt = std::max<size_t>(256, table.size() * 2);
  }
  return made;
}

// A text held as one shared, immutable copy (names and remarks repeated in many records);
// reads as a std::string, assigning a text makes it another one.
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string_view text) { assign(text); }
  SharedText(const std::string& text) { assign(text); }
  SharedText(const char* text) { assign(text); }
  SharedText& operator=(std::string_view text) { return assign(text); }
  SharedText& operator=(const std::string& text) { return assign(text); }
  SharedText& operator=(const char* text) { return assign(text); }

  const std::string& str() const { return m_text ? *m_text : none(); }
  operator const std::string&() const { return str(); }
  operator std::string_view() const { return str(); }
  const char* c_str() const { return str().c_str(); }
  bool empty() const { return !m_text; }
  size_t size() const { return str().size(); }
  void clear() { m_text.reset(); }
  size_t find(std::string_view part, size_t from = 0) const { return str().find(part, from); }
  SharedText& operator+=(std::string_view more) { return assign(str() + std::string(more)); }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.m_text == b.m_text || a.str() == b.str(); }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.str() == b; }
  friend std::string operator+(const SharedText& a, const std::string& b) { return a.str() + b; }
  friend std::string operator+(const std::string& a, const SharedText& b) { return a + b.str(); }
  friend std::string operator+(const SharedText& a, const char* b) { return a.str() + b; }
  friend std::string operator+(const char* a, const SharedText& b) { return a + b.str(); }
  friend std::ostream& operator<<(std::ostream& out, const SharedText& t) { return out << t.str(); }

 private:
  SharedText& assign(std::string_view text) {
    if (text.empty()) m_text.reset();
    else m_text = interned(std::string(text));
    return *this;
  }
  static const std::string& none() {
    static const std::string empty;
    return empty;
  }
  std::shared_ptr<const std::string> m_text;  // null: empty
};

}  // namespace tavrel
