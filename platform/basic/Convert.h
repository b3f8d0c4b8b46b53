// Conversions, arithmetic and number text with the classic runtime's rules:
// - to Integer/Long rounds half to even and raises Overflow outside the type's range;
// - a string converts to a number only when it is one (point as decimal separator);
// - Null is false where a boolean is wanted and a Type mismatch where a number is wanted;
// - arithmetic keeps the wider operand type, so -1 * Integer -32768 overflows.
#pragma once

#include <cstdint>
#include <string>

#include "platform/basic/Variant.h"

namespace tavrel {

int16_t CInt(double v);
int16_t CInt(const Variant& v);
int32_t CLng(double v);
int32_t CLng(const Variant& v);
float CSng(const Variant& v);
double CDbl(const Variant& v);
bool CBool(const Variant& v);
std::string CStr(const Variant& v);

// Int: the largest whole number not greater than v.
double Int(double v);

// Parses a whole string as a number ("12", " -5.5 ", "1E+3"); false when it is none.
bool parseNumber(const std::string& text, double& out);

// Arithmetic on variants, keeping the numeric type (Integer < Long < Single < Double;
// Long with Single gives Double). Null in, Null out; Empty counts as Integer 0.
Variant add(const Variant& a, const Variant& b);
Variant subtract(const Variant& a, const Variant& b);
Variant multiply(const Variant& a, const Variant& b);
// -1 * v, as the set-point transfer negates the lower tolerance.
Variant negate(const Variant& v);

// The ordinary text of a number: "190.5", "200", "-3.25", "0.5", "1E+16".
std::string numberText(double v);
// The short form with a sign column: " 150", "-5.5", " .25", " 1E-05".
std::string Str(double v);
std::string Str(const Variant& v);

}  // namespace tavrel
