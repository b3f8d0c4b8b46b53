/*
 * Converts variants to numbers, booleans and text and does arithmetic on them, without any state
 * of its own. Numeric conversions run through CDbl, unless CInt or CLng meets its own type; those
 * two otherwise round and check the range. Arithmetic ranks both operands, computes in double and
 * narrows the result to the type the ranks give. Single and Double become text through
 * significant, whole numbers through to_string. A value that does not convert raises a
 * RuntimeError; parseNumber answers false instead.
 */
#include "platform/basic/Convert.h"

#include <cctype>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/basic/RuntimeError.h"

namespace tavrel {

namespace {

double roundHalfEven(double v) { return std::nearbyint(v); }  // default mode: to nearest, ties to even

// Significant-digit text of v: `digits` digits at most, trailing zeros dropped, exponent form
// from 10^digits up and below 10^-4; `leadingZero` false gives ".25" instead of "0.25".
std::string significant(double v, int digits, bool leadingZero) {
  if (v == 0 || std::isnan(v)) return "0";
  if (std::isinf(v)) return v < 0 ? "-1.#INF" : "1.#INF";
  // The same text as printf's %.*e, made without the locale and the big-number arithmetic of
  // printf: every panel formats its values each tick.
  char buf[64];
  // One digit stands before the point, so a precision of digits - 1 gives digits in all. The
  // exponent is read from the already rounded text: 999999999999999.9 at 15 digits rounds to 1E+15
  // and takes the exponent form.
  auto made = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, digits - 1);
  std::string s(buf, made.ptr);
  bool negative = s[0] == '-';
  if (negative) s.erase(0, 1);
  auto ePos = s.find('e');
  int exp = std::atoi(s.c_str() + ePos + 1);
  std::string mant;
  for (size_t i = 0; i < ePos; ++i)
    if (std::isdigit(static_cast<unsigned char>(s[i]))) mant += s[i];
  while (mant.size() > 1 && mant.back() == '0') mant.pop_back();

  std::string out = negative ? "-" : "";
  if (exp >= digits || exp < -4) {
    out += mant[0];
    if (mant.size() > 1) out += "." + mant.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "E%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += eb;
  } else if (exp >= 0) {
    // For 190.5, exp is 2 and mant is 1905, giving 190 and then .5. The number 200 has lost its
    // zeros, leaving mant 2, and gets them back from the padding.
    std::string whole = mant.substr(0, std::min<size_t>(mant.size(), exp + 1));
    while (static_cast<int>(whole.size()) < exp + 1) whole += '0';
    out += whole;
    if (mant.size() > static_cast<size_t>(exp + 1)) out += "." + mant.substr(exp + 1);
  } else {
    out += leadingZero ? "0." : ".";
    // For 0.05, exp is -2, so one zero goes between the point and the digit 5.
    out += std::string(static_cast<size_t>(-exp - 1), '0') + mant;
  }
  return out;
}

enum class Rank { Integer, Long, Single, Double };

// A string ranks as Double whatever its text, so "5" times an Integer gives a Double. Null and
// arrays raise here, which is why arithmetic answers Null before ranking.
Rank rankOf(const Variant& v) {
  switch (v.type()) {
    case VarType::Empty:
    case VarType::Boolean:
    case VarType::Integer: return Rank::Integer;
    case VarType::Long: return Rank::Long;
    case VarType::Single: return Rank::Single;
    case VarType::Double:
    case VarType::String: return Rank::Double;
    default: raise(Err::TypeMismatch);
  }
}

// The comparison relies on the order of the enumerators. Long with Single goes to Double because a
// float's 24-bit significand cannot hold every Long.
Rank widen(Rank a, Rank b) {
  if ((a == Rank::Long && b == Rank::Single) || (a == Rank::Single && b == Rank::Long)) return Rank::Double;
  return a > b ? a : b;
}

template <class Op>
Variant arithmetic(const Variant& a, const Variant& b, Op op) {
  if (a.isNull() || b.isNull()) return Variant::null();
  Rank r = widen(rankOf(a), rankOf(b));
  switch (r) {
    case Rank::Integer: {
      // Sum, difference and product of two Integers are exact in double, so the range check sees
      // the true result: -1 * -32768 gives 32768 and raises Overflow instead of wrapping.
      double x = op(static_cast<double>(CInt(a)), static_cast<double>(CInt(b)));
      if (x < INT16_MIN || x > INT16_MAX) raise(Err::Overflow);
      return Variant(static_cast<int16_t>(x));
    }
    case Rank::Long: {
      double x = op(static_cast<double>(CLng(a)), static_cast<double>(CLng(b)));
      if (x < INT32_MIN || x > INT32_MAX) raise(Err::Overflow);
      return Variant::ofLong(static_cast<int32_t>(x));
    }
    case Rank::Single: {
      float x = static_cast<float>(op(static_cast<double>(CSng(a)), static_cast<double>(CSng(b))));
      if (std::isinf(x)) raise(Err::Overflow);
      return Variant(x);
    }
    case Rank::Double: {
      double x = op(CDbl(a), CDbl(b));
      if (std::isinf(x)) raise(Err::Overflow);
      return Variant(x);
    }
  }
  raise(Err::TypeMismatch);
}

}  // namespace

bool parseNumber(const std::string& text, double& out) {
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
  if (b == e) return false;
  // Only plain decimal forms: sign, digits, one point, optional exponent. No hex, inf or nan.
  size_t i = b;
  if (text[i] == '+' || text[i] == '-') ++i;
  bool digits = false;
  while (i < e && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, digits = true;
  if (i < e && text[i] == '.') {
    ++i;
    while (i < e && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, digits = true;
  }
  if (!digits) return false;
  if (i < e && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < e && (text[i] == '+' || text[i] == '-')) ++i;
    bool expDigits = false;
    while (i < e && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, expDigits = true;
    if (!expDigits) return false;
  }
  if (i != e) return false;
  // strtod honours the C locale, which the process never changes: the point is the separator.
  out = std::strtod(std::string(text, b, e - b).c_str(), nullptr);
  // Text such as 1E+999 is well formed but becomes infinity, so it counts as no number; out has
  // been written all the same.
  return !std::isinf(out);
}

double CDbl(const Variant& v) {
  switch (v.type()) {
    case VarType::Empty: return 0;
    case VarType::Boolean: return v.rawBool() ? -1 : 0;
    case VarType::Integer: return v.rawInteger();
    case VarType::Long: return v.rawLong();
    case VarType::Single: return v.rawSingle();
    case VarType::Double: return v.rawDouble();
    case VarType::String: {
      double d;
      if (!parseNumber(v.rawString(), d)) raise(Err::TypeMismatch);
      return d;
    }
    default: raise(Err::TypeMismatch);
  }
}

int16_t CInt(double v) {
  // NaN fails both comparisons below and would reach the cast, whose result is then undefined.
  if (std::isnan(v)) raise(Err::Overflow);
  double r = roundHalfEven(v);
  // The range applies to the rounded value: 32767.4 becomes 32767 and passes, 32767.5 becomes
  // 32768 and raises.
  if (r < INT16_MIN || r > INT16_MAX) raise(Err::Overflow);
  return static_cast<int16_t>(r);
}

int16_t CInt(const Variant& v) {
  if (v.type() == VarType::Integer) return v.rawInteger();
  return CInt(CDbl(v));
}

int32_t CLng(double v) {
  if (std::isnan(v)) raise(Err::Overflow);
  double r = roundHalfEven(v);
  if (r < INT32_MIN || r > INT32_MAX) raise(Err::Overflow);
  return static_cast<int32_t>(r);
}

int32_t CLng(const Variant& v) {
  if (v.type() == VarType::Long) return v.rawLong();
  return CLng(CDbl(v));
}

float CSng(const Variant& v) {
  double d = CDbl(v);
  if (std::fabs(d) > FLT_MAX) raise(Err::Overflow);
  return static_cast<float>(d);
}

bool CBool(const Variant& v) {
  switch (v.type()) {
    case VarType::Empty:
    case VarType::Null: return false;
    case VarType::Boolean: return v.rawBool();
    case VarType::String: {
      std::string s;
      for (char c : v.rawString()) s += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (s == "TRUE") return true;
      if (s == "FALSE") return false;
      return CDbl(v) != 0;
    }
    default: return CDbl(v) != 0;
  }
}

std::string CStr(const Variant& v) {
  switch (v.type()) {
    case VarType::Empty: return "";
    case VarType::Null: raise(Err::InvalidUseOfNull);
    case VarType::Boolean: return v.rawBool() ? "True" : "False";
    case VarType::Integer: return std::to_string(v.rawInteger());
    case VarType::Long: return std::to_string(v.rawLong());
    // Seven digits hide the float's binary remainder: a Single 0.1 prints as 0.1, while 15 digits
    // would show 0.100000001490116.
    case VarType::Single: return significant(v.rawSingle(), 7, true);
    case VarType::Double: return significant(v.rawDouble(), 15, true);
    case VarType::String: return v.rawString();
    default: raise(Err::TypeMismatch);
  }
}

double Int(double v) { return std::floor(v); }

Variant add(const Variant& a, const Variant& b) {
  // Two strings are joined, so "1" and "2" give "12"; "1" with the Integer 2 is added and gives 3
  // as a Double.
  if (a.isString() && b.isString()) return Variant(a.rawString() + b.rawString());
  return arithmetic(a, b, [](double x, double y) { return x + y; });
}

Variant subtract(const Variant& a, const Variant& b) {
  return arithmetic(a, b, [](double x, double y) { return x - y; });
}

Variant multiply(const Variant& a, const Variant& b) {
  return arithmetic(a, b, [](double x, double y) { return x * y; });
}

// The Integer factor has the lowest rank, so a numeric v keeps its type: Long 5 gives Long -5. A
// numeric string gives a Double, Empty gives Integer 0 and Null stays Null.
Variant negate(const Variant& v) { return multiply(Variant(static_cast<int16_t>(-1)), v); }

std::string numberText(double v) { return significant(v, 15, true); }

std::string Str(double v) {
  std::string s = significant(v, 15, false);
  return s[0] == '-' ? s : " " + s;
}

std::string Str(const Variant& v) {
  switch (v.type()) {
    case VarType::Single: {
      std::string s = significant(v.rawSingle(), 7, false);
      return s[0] == '-' ? s : " " + s;
    }
    case VarType::Integer:
    case VarType::Long:
    case VarType::Boolean: {
      std::string s = std::to_string(CLng(v));
      return s[0] == '-' ? s : " " + s;
    }
    // A string is parsed and printed as a number, Empty gives " 0", and Null raises a Type
    // mismatch.
    default: return Str(CDbl(v));
  }
}

}  // namespace tavrel
