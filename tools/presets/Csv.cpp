// CSV export and a validating import of preset rows.
#include "Csv.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <map>
#include <tuple>

namespace presets {

namespace {

std::string field(const std::string& v) {
  bool quote = v.find_first_of(",\"\r\n") != std::string::npos || (!v.empty() && (v.front() == ' ' || v.back() == ' '));
  if (!quote) return v;
  std::string out = "\"";
  for (char c : v) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::string field(const std::optional<double>& v) { return v ? numberText(*v) : std::string(); }

struct Record {
  int line;
  std::vector<std::string> fields;
};

// Splits the text into records; a quoted field may hold commas, quotes and line ends.
bool records(const std::string& text, std::vector<Record>& out, std::string& error, int& errorLine) {
  size_t i = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  int line = 1;
  while (i < text.size()) {
    Record r{line, {}};
    std::string cur;
    bool quoted = false, wasQuoted = false, done = false;
    while (!done) {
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
          if (i < text.size() && text[i] == '"') cur += '"', ++i;
          else quoted = false;
        } else {
          if (c == '\n') ++line;
          cur += c;
        }
      } else if (c == '"' && cur.empty() && !wasQuoted) {
        quoted = wasQuoted = true;
      } else if (c == ',') {
        r.fields.push_back(cur), cur.clear(), wasQuoted = false;
      } else if (c == '\r' || c == '\n') {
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
    r.fields.push_back(cur);
    bool blank = r.fields.size() == 1 && r.fields[0].empty() && !wasQuoted;
    if (!blank) out.push_back(std::move(r));
  }
  return true;
}

bool parseDouble(const std::string& s, double& v) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
  const char* b = s.data();
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && std::isfinite(v);
}

}  // namespace

std::string numberText(double v) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, p) : std::string();
}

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
    if (!known) report(recs[0].line, "unknown column '" + h + "'");
    else if (!at.emplace(h, i).second) report(recs[0].line, "column '" + h + "' twice");
  }
  for (const auto& c : kColumns)
    if (!at.count(c)) report(recs[0].line, "column '" + c + "' missing");
  if (!errors.empty()) return {};

  std::vector<Row> rows;
  std::map<std::tuple<std::string, std::string, double>, int> seen;
  for (size_t k = 1; k < recs.size(); ++k) {
    const Record& rec = recs[k];
    if (rec.fields.size() != recs[0].fields.size()) {
      report(rec.line, std::to_string(rec.fields.size()) + " fields, the header has " +
                           std::to_string(recs[0].fields.size()));
      continue;
    }
    size_t before = errors.size();
    auto text = [&](const char* col) -> std::string {
      const std::string& v = rec.fields[at[col]];
      if (v.empty()) report(rec.line, std::string(col) + " is empty");
      return v;
    };
    auto number = [&](const char* col, bool whole, double lo, double hi) -> std::optional<double> {
      const std::string& v = rec.fields[at[col]];
      double d = 0;
      if (!parseDouble(v, d)) {
        report(rec.line, std::string(col) + " '" + v + "' is not a number");
        return std::nullopt;
      }
      if (whole && d != std::floor(d)) report(rec.line, std::string(col) + " '" + v + "' is not a whole number");
      else if (d < lo || d > hi)
        report(rec.line, std::string(col) + " " + v + " is outside " + numberText(lo) + " to " + numberText(hi));
      return d;
    };
    Row r;
    r.machine_type = text("machine_type");
    r.var_name = text("var_name");
    r.offset_or_bitno = number("offset_or_bitno", true, 0, 5);
    r.abs_min = number("abs_min", false, -HUGE_VAL, HUGE_VAL);
    r.abs_max = number("abs_max", false, -HUGE_VAL, HUGE_VAL);
    r.Min = number("Min", false, -HUGE_VAL, HUGE_VAL);
    r.Max = number("Max", false, -HUGE_VAL, HUGE_VAL);
    r.Pass = number("Pass", true, 0, 32767);
    if (errors.size() != before) continue;
    if (!(*r.abs_min <= *r.Min && *r.Min <= *r.Max && *r.Max <= *r.abs_max))
      report(rec.line, "limits out of order: need abs_min <= Min <= Max <= abs_max");
    auto key = std::make_tuple(r.machine_type, r.var_name, *r.offset_or_bitno);
    for (auto& ch : std::get<1>(key)) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto [it, fresh] = seen.emplace(key, rec.line);
    if (!fresh) report(rec.line, "the same preset as line " + std::to_string(it->second));
    if (errors.size() == before) rows.push_back(std::move(r));
  }
  if (!errors.empty()) return {};
  return rows;
}

}  // namespace presets
