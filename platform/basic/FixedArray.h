// Fixed arrays with declared index bounds (1..36, 1..11, ...); an index outside raises
// "Subscript out of range" into the guard of the procedure that used it.
#pragma once

#include <array>
#include <cstddef>

#include "platform/basic/RuntimeError.h"

namespace tavrel {

template <class T, int Lo, int Hi>
class FixedArray {
  static_assert(Hi >= Lo);

 public:
  static constexpr int lower = Lo;
  static constexpr int upper = Hi;
  static constexpr std::size_t size() { return Hi - Lo + 1; }

  T& operator()(int i) { return m_items[offset(i)]; }
  const T& operator()(int i) const { return m_items[offset(i)]; }

  void fill(const T& v) { m_items.fill(v); }
  // Asks for all of the array's lines at once, ahead of a walk over it.
  void prefetch() const {
    const char* p = reinterpret_cast<const char*>(m_items.data());
    for (std::size_t o = 0; o < sizeof m_items; o += 64) __builtin_prefetch(p + o);
  }
  auto begin() { return m_items.begin(); }
  auto end() { return m_items.end(); }
  auto begin() const { return m_items.begin(); }
  auto end() const { return m_items.end(); }

 private:
  static std::size_t offset(int i) {
    if (i < Lo || i > Hi) raise(Err::SubscriptOutOfRange);
    return static_cast<std::size_t>(i - Lo);
  }
  std::array<T, size()> m_items{};
};

}  // namespace tavrel
