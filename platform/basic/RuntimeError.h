// Run-time errors as the panel's procedures see them: a number, a description and a source.
// Every failing step throws one; the guard of the procedure that owns the step catches it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tavrel {

// The classic run-time error numbers that the panel's steps can produce.
namespace Err {
inline constexpr int32_t InvalidCall = 5;
inline constexpr int32_t Overflow = 6;
inline constexpr int32_t SubscriptOutOfRange = 9;
inline constexpr int32_t DivisionByZero = 11;
inline constexpr int32_t TypeMismatch = 13;
inline constexpr int32_t FileNotFound = 53;
inline constexpr int32_t ObjectNotSet = 91;
inline constexpr int32_t InvalidUseOfNull = 94;
inline constexpr int32_t NoSuchMember = 438;
}  // namespace Err

class RuntimeError : public std::runtime_error {
 public:
  // An error with its classic text (numbers listed in Err); other numbers need a description.
  explicit RuntimeError(int32_t number, std::string source = "Tavrel");
  RuntimeError(int32_t number, std::string description, std::string source);

  int32_t Number() const { return m_number; }
  const std::string& Description() const { return m_description; }
  const std::string& Source() const { return m_source; }

 private:
  int32_t m_number;
  std::string m_description;
  std::string m_source;
};

// The classic description of a run-time error number, or "Application-defined or object-defined error".
std::string classicErrorText(int32_t number);

[[noreturn]] void raise(int32_t number, std::string source = "Tavrel");
[[noreturn]] void raise(int32_t number, std::string description, std::string source);

}  // namespace tavrel
