// CSV export and a validating import of preset rows.
#include "Csv.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <tuple>

namespace presets {

namespace {

// Quotes a value only where needed and doubles the quotes inside it: 5" pipe becomes "5"" pipe".
std::string field(const std::string& v) {
  bool quote = v.find_first_of(",\"\r\n") != std::string::npos || (!v.empty() && (v.front() == ' ' || v.back() == ' '));
  if (!quote) return v;
  std::string out = "\"";
  for (char c : v) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// An unset number becomes an empty field. fromCsv doesn't accept that as a number, so such a row
// has to be completed before it can be imported again.
std::string field(const std::optional<double>& v) { return v ? numberText(*v) : std::string(); }

struct Record {
  // The line where the record starts; a quoted field can make it span several.
  int line;
  std::vector<std::string> fields;
};

// Splits the text into records; a quoted field may hold commas, quotes and line ends.
bool records(const std::string& text, std::vector<Record>& out, std::string& error, int& errorLine) {
  // Skips a UTF-8 byte order mark, which would otherwise stick to the first column name and make
  // it unknown.
  size_t i = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  int line = 1;
  while (i < text.size()) {
    Record r{line, {}};
    std::string cur;
    // `wasQuoted` outlasts the closing quote until the next comma, to tell "" from a field with
    // nothing in it and to catch text after the quote.
    bool quoted = false, wasQuoted = false, done = false;
    while (!done) {
      // The last record needs no line end. An open quote is reported at the record's first line,
      // since the end of the text says little about where it began.
      if (i >= text.size()) {
        if (quoted) {
          error = "a quoted field is not closed";
          errorLine = r.line;
          return false;
        }
        done = true;
        break;
      }
      char c = text[i++];
      if (quoted) {
        if (c == '"') {
          // Two quotes inside a quoted field stand for one: "a""b" gives a"b.
          if (i < text.size() && text[i] == '"') cur += '"', ++i;
          else quoted = false;
        } else {
          if (c == '\n') ++line;
          cur += c;
        }
      } else if (c == '"' && cur.empty() && !wasQuoted) {
        // A quote opens a quoted field only at its start; in ab"c it is kept as an ordinary
        // character.
        quoted = wasQuoted = true;
      } else if (c == ',') {
        r.fields.push_back(cur), cur.clear(), wasQuoted = false;
      } else if (c == '\r' || c == '\n') {
        // CR LF counts as one line end, and a lone CR or LF also ends the record.
        if (c == '\r' && i < text.size() && text[i] == '\n') ++i;
        ++line;
        done = true;
      } else if (wasQuoted) {
        error = "text after a closing quote";
        errorLine = line;
        return false;
      } else {
        cur += c;
      }
    }
    // No comma follows the last field, so it is added here.
    r.fields.push_back(cur);
    // An empty line is skipped, but one holding just "" remains a record with one empty field.
    bool blank = r.fields.size() == 1 && r.fields[0].empty() && !wasQuoted;
    if (!blank) out.push_back(std::move(r));
  }
  return true;
}

// The length of the well-formed UTF-8 sequence at v[i], or 0: no stray continuation bytes,
// no overlong forms, no surrogates, nothing above U+10FFFF.
size_t utf8At(const std::string& v, size_t i) {
  auto c = static_cast<unsigned char>(v[i]);
  if (c < 0x80) return 1;
  // The lead byte's top bits give the length: 110 is two bytes, 1110 three, 11110 four; anything
  // else can't start a sequence.
  size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > v.size()) return 0;
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
  // C3 A4 gives 3, then 3 * 64 + 0x24 = 0xE4.
  uint32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(v[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The smallest code point that needs each length, indexed by length. C0 80 decodes to 0, below
  // 0x80, and is refused as overlong.
  static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool isUtf8(const std::string& v) {
  for (size_t i = 0, n; i < v.size(); i += n)
    if ((n = utf8At(v, i)) == 0) return false;
  return true;
}

// A value as a message shows it: control characters and bytes that are not UTF-8 as \\xNN,
// and no more than 40 characters of it.
std::string shown(const std::string& v) {
  constexpr size_t kMax = 40;
  std::string out;
  size_t chars = 0, i = 0;
  for (; i < v.size() && chars < kMax; ++chars) {
    auto c = static_cast<unsigned char>(v[i]);
    size_t len = utf8At(v, i);
    // Control characters are well-formed UTF-8, so they need their own test; a tab is shown as
    // \x09.
    if (len > 0 && !(len == 1 && (c < 0x20 || c == 0x7F))) {
      out.append(v, i, len);
      i += len;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
      ++i;
    }
  }
  if (i < v.size()) out += "...";
  return out;
}

// Why a machine or variable name can never match the panel's, or empty when it can.
std::string neverMatches(const std::string& v) {
  // `v` must not be empty, because front() and back() are read below; fromCsv tests for that
  // first.
  if (v.find('\0') != std::string::npos) return "holds a NUL character";
  if (v.find_first_of("\r\n") != std::string::npos) return "holds a line break";
  if (!isUtf8(v)) return "is not valid UTF-8";
  if (v.front() == ' ' || v.back() == ' ' || v.front() == '\t' || v.back() == '\t')
    return "has blanks at its start or end";
  return {};
}

// Accepts a finite number that fills the whole string. from_chars ignores the locale, so "1,5"
// stops at the comma and fails; it would take "inf" and "nan", which isfinite turns down.
bool parseDouble(const std::string& s, double& v) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
  const char* b = s.data();
  // from_chars doesn't accept a leading plus sign.
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && std::isfinite(v);
}

}  // namespace

// to_chars gives the shortest text that reads back as the same double, so 0.1 stays "0.1" and an
// export and import don't change finite values.
std::string numberText(double v) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, p) : std::string();
}

// The header comes from kColumns while the fields below are listed by hand, so both must keep the
// same order.
std::string toCsv(const std::vector<Row>& rows) {
  std::string out;
  for (size_t i = 0; i < kColumns.size(); ++i) out += (i ? "," : "") + kColumns[i];
  out += "\r\n";
  for (const Row& r : rows) {
    out += field(r.machine_type) + "," + field(r.var_name) + "," + field(r.offset_or_bitno) + "," + field(r.abs_min) +
           "," + field(r.abs_max) + "," + field(r.Min) + "," + field(r.Max) + "," + field(r.Pass) + "\r\n";
  }
  return out;
}

// All or nothing: problems are collected across the rows, and a single one makes the result empty.
// `errors` must be empty on entry, since its being empty is the test for success.
std::vector<Row> fromCsv(const std::string& text, const std::string& name, std::vector<std::string>& errors) {
  auto report = [&](int line, const std::string& why) { errors.push_back(name + ":" + std::to_string(line) + ": " + why); };
  std::vector<Record> recs;
  std::string error;
  int errorLine = 0;
  if (!records(text, recs, error, errorLine)) {
    report(errorLine, error);
    return {};
  }
  if (recs.empty()) {
    report(1, "no header line (expected: machine_type,var_name,offset_or_bitno,abs_min,abs_max,Min,Max,Pass)");
    return {};
  }

  // Header: every column exactly once, in any order.
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < recs[0].fields.size(); ++i) {
    const std::string& h = recs[0].fields[i];
    bool known = false;
    for (const auto& c : kColumns) known |= c == h;
    if (!known) report(recs[0].line, "unknown column '" + shown(h) + "'");
    else if (!at.emplace(h, i).second) report(recs[0].line, "column '" + h + "' twice");
  }
  for (const auto& c : kColumns)
    if (!at.count(c)) report(recs[0].line, "column '" + c + "' missing");
  // The lookups through `at` below rely on this return: with a column missing, at[col] would
  // insert 0 and read the first field instead.
  if (!errors.empty()) return {};

  std::vector<Row> rows;
  std::map<std::tuple<std::string, std::string, double>, int> seen;
  for (size_t k = 1; k < recs.size(); ++k) {
    const Record& rec = recs[k];
    // Equal counts keep the header's positions within this record's fields.
    if (rec.fields.size() != recs[0].fields.size()) {
      report(rec.line, std::to_string(rec.fields.size()) + " fields, the header has " +
                           std::to_string(recs[0].fields.size()));
      continue;
    }
    // `errors` also holds the problems of earlier rows, so this row is judged by whether the count
    // grows.
    size_t before = errors.size();
    auto text = [&](const char* col) -> std::string {
      const std::string& v = rec.fields[at[col]];
      if (v.empty()) report(rec.line, std::string(col) + " is empty");
      else if (std::string why = neverMatches(v); !why.empty())
        report(rec.line, std::string(col) + " '" + shown(v) + "' " + why + ", so it can never match");
      return v;
    };
    // Gives nullopt only for text that isn't a number; a fraction or a value out of range is
    // reported but still returned. For offset_or_bitno both 2.5 and 7 add an error.
    auto number = [&](const char* col, bool whole, double lo, double hi) -> std::optional<double> {
      const std::string& v = rec.fields[at[col]];
      double d = 0;
      if (!parseDouble(v, d)) {
        report(rec.line, std::string(col) + " '" + shown(v) + "' is not a number");
        return std::nullopt;
      }
      if (whole && d != std::floor(d)) report(rec.line, std::string(col) + " '" + shown(v) + "' is not a whole number");
      else if (d < lo || d > hi)
        report(rec.line, std::string(col) + " " + shown(v) + " is outside " + numberText(lo) + " to " + numberText(hi));
      return d;
    };
    Row r;
    r.machine_type = text("machine_type");
    r.var_name = text("var_name");
    r.offset_or_bitno = number("offset_or_bitno", true, 0, 5);
    // Infinite bounds switch off the range test; parseDouble has already refused values that
    // aren't finite.
    r.abs_min = number("abs_min", false, -HUGE_VAL, HUGE_VAL);
    r.abs_max = number("abs_max", false, -HUGE_VAL, HUGE_VAL);
    r.Min = number("Min", false, -HUGE_VAL, HUGE_VAL);
    r.Max = number("Max", false, -HUGE_VAL, HUGE_VAL);
    r.Pass = number("Pass", true, 0, 32767);
    // Past this line the six numbers are known to be set, which the dereferences below depend on.
    if (errors.size() != before) continue;
    if (!(*r.abs_min <= *r.Min && *r.Min <= *r.Max && *r.Max <= *r.abs_max))
      report(rec.line, "limits out of order: need abs_min <= Min <= Max <= abs_max");
    auto key = std::make_tuple(r.machine_type, r.var_name, *r.offset_or_bitno);
    // Only the key's variable name is folded, so Temp and TEMP clash on the same machine type and
    // offset, while machine types differing in case stay distinct. The row keeps its spelling.
    for (auto& ch : std::get<1>(key)) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // emplace leaves an existing entry alone, so a third copy is also reported against the first
    // line.
    auto [it, fresh] = seen.emplace(key, rec.line);
    if (!fresh) report(rec.line, "the same preset as line " + std::to_string(it->second));
    if (errors.size() == before) rows.push_back(std::move(r));
  }
  if (!errors.empty()) return {};
  return rows;
}

}  // namespace presets
