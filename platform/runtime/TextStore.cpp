/*
 * Parses language files into one map of texts per language code and answers lookups from it. A
 * folder load reads each .txt file whole and hands it to the line parser under its file stem, so
 * de.txt becomes language "de". Lookups that name no language use the current one, which the first
 * load or add sets while none is chosen. A missing language or key gives an empty optional, so a
 * caller can choose its own substitute.
 */
#include "platform/runtime/TextStore.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace tavrel {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Matches exact spellings after trimming, so "YES" or "on" counts as false.
bool truthy(std::string_view v) {
  v = trim(v);
  return v == "1" || v == "true" || v == "True" || v == "TRUE" || v == "yes" || v == "-1";
}

}  // namespace

int TextStore::loadFolder(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> files;
  // The error_code overloads keep a missing folder from throwing: the loop never runs and the
  // result is 0 languages.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() == ".txt" && !p.stem().empty() && it->is_regular_file(ec)) files.push_back(p);
  }
  // Directory order is unspecified; sorting makes the first language loaded, and so the current
  // one of a fresh store without "de", the same on each run.
  std::sort(files.begin(), files.end());
  // Taken before the loop, because loadLanguage sets m_current itself when it is empty.
  bool hadLanguage = !m_current.empty();
  int loaded = 0;
  for (const fs::path& p : files) {
    std::ifstream in(p, std::ios::binary);
    if (!in) continue;
    std::ostringstream content;
    content << in.rdbuf();
    loadLanguage(p.stem().string(), content.str());
    ++loaded;
  }
  // A fresh store starts in German, the machines' home language, when it has it.
  if (!hadLanguage && m_langs.count("de")) m_current = "de";
  return loaded;
}

void TextStore::loadLanguage(const std::string& lang, std::string_view content) {
  // A language's file is its whole content: loading it again replaces what was there.
  Language& language = m_langs[lang];
  language = Language{};
  if (m_current.empty()) m_current = lang;
  // A UTF-8 byte order mark would otherwise become part of the first key.
  if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  while (!content.empty()) {
    size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view lead = trim(line);
    if (lead.empty() || lead.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    // Only the key is trimmed: "A.1 = x" stores " x" under "A.1", so blanks in a text survive.
    std::string_view text = line.substr(eq + 1);
    if (key.empty()) continue;
    // Keys with "@" are settings; an unknown one is dropped and never reaches the texts.
    if (key.front() == '@') {
      if (key == "@name") language.name = std::string(trim(text));
      else if (key == "@rtl") language.rtl = truthy(text);
      continue;
    }
    // If a key occurs twice in the content, the later line wins.
    language.texts[std::string(key)] = std::string(text);
  }
}

void TextStore::add(const std::string& lang, const std::string& key, const std::string& text) {
  if (m_current.empty()) m_current = lang;
  m_langs[lang].texts[key] = text;
}

std::optional<std::string> TextStore::lookup(std::string_view key) const { return lookup(m_current, key); }

std::optional<std::string> TextStore::lookup(std::string_view lang, std::string_view key) const {
  auto l = m_langs.find(lang);
  if (l == m_langs.end()) return std::nullopt;
  auto t = l->second.texts.find(key);
  if (t == l->second.texts.end()) return std::nullopt;
  return t->second;
}

std::vector<std::string> TextStore::languages() const {
  std::vector<std::string> out;
  for (const auto& [code, lang] : m_langs) out.push_back(code);
  return out;
}

std::string TextStore::displayName(const std::string& lang) const {
  auto l = m_langs.find(lang);
  return (l == m_langs.end() || l->second.name.empty()) ? lang : l->second.name;
}

bool TextStore::rightToLeft(const std::string& lang) const {
  auto l = m_langs.find(lang);
  return l != m_langs.end() && l->second.rtl;
}

void TextStore::clear() {
  m_langs.clear();
  m_current.clear();
}

}  // namespace tavrel
