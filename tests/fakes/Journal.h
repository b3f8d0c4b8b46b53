// One ordered record of what the fakes saw, across all of them ("read X", "write X",
// "message ...", "report P", "resolve N", "picture N"), so that a test can check the order
// of steps that touch different services.
#pragma once

#include <string>
#include <vector>

namespace tavrel::fakes {

class Journal {
 public:
  void add(std::string entry) { m_entries.push_back(std::move(entry)); }
  const std::vector<std::string>& entries() const { return m_entries; }
  void clear() { m_entries.clear(); }

  // Position of the first entry equal to `entry` (or starting with it when `prefix`), or -1.
  int indexOf(const std::string& entry, bool prefix = false) const {
    for (size_t i = 0; i < m_entries.size(); ++i) {
      const std::string& e = m_entries[i];
      if (prefix ? e.rfind(entry, 0) == 0 : e == entry) return static_cast<int>(i);
    }
    return -1;
  }
  // Position of the last entry that starts with `entry`, or -1.
  int lastIndexOf(const std::string& entry) const {
    for (size_t i = m_entries.size(); i-- > 0;)
      if (m_entries[i].rfind(entry, 0) == 0) return static_cast<int>(i);
    return -1;
  }

 private:
  std::vector<std::string> m_entries;
};

}  // namespace tavrel::fakes
