// The runtime's text store: language texts by key "group.number" in several languages.
//
// Files: one UTF-8 file per language, <lang>.txt (for example de.txt), lines of the form
//   key=text          e.g. Tavrel.10=Ein   or   Tavrel.M1.20=Extruder Seite 3
//   @name=Deutsch     the language's own name
//   @rtl=1            the language is written right to left
//   # comment         (and blank lines) are ignored
// The key is everything before the first "=", the text everything after it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

class TextStore {
 public:
  // Loads every <lang>.txt of a folder; returns the number of languages loaded.
  int loadFolder(const std::string& dir);
  // Parses one language's file content (for loadFolder, tests and fuzzing).
  void loadLanguage(const std::string& lang, std::string_view content);
  void add(const std::string& lang, const std::string& key, const std::string& text);

  // The text of the key in the current language, or nothing.
  std::optional<std::string> lookup(std::string_view key) const;
  std::optional<std::string> lookup(std::string_view lang, std::string_view key) const;

  void setLanguage(const std::string& lang) { m_current = lang; }
  const std::string& language() const { return m_current; }
  std::vector<std::string> languages() const;
  std::string displayName(const std::string& lang) const;
  bool rightToLeft(const std::string& lang) const;
  void clear();

 private:
  struct Language {
    std::string name;
    bool rtl = false;
    std::map<std::string, std::string, std::less<>> texts;
  };
  std::map<std::string, Language, std::less<>> m_langs;
  std::string m_current;
};

}  // namespace tavrel
