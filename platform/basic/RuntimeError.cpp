/*
 * Builds and throws the errors of failing steps: the number supplies the classic text unless the
 * caller gives a description, and both raise overloads end in a thrown RuntimeError.
 */
#include "platform/basic/RuntimeError.h"

namespace tavrel {

std::string classicErrorText(int32_t number) {
  switch (number) {
    case Err::InvalidCall: return "Invalid procedure call or argument";
    case Err::Overflow: return "Overflow";
    case Err::SubscriptOutOfRange: return "Subscript out of range";
    case Err::DivisionByZero: return "Division by zero";
    case Err::TypeMismatch: return "Type mismatch";
    case Err::FileNotFound: return "File not found";
    case Err::ObjectNotSet: return "Object variable or With block variable not set";
    case Err::InvalidUseOfNull: return "Invalid use of Null";
    case Err::NoSuchMember: return "Object doesn't support this property or method";
    default: return "Application-defined or object-defined error";
  }
}

RuntimeError::RuntimeError(int32_t number, std::string source)
    : RuntimeError(number, classicErrorText(number), std::move(source)) {}

// The base class is initialised first and copies description, so the later move into m_description
// takes nothing from what().
RuntimeError::RuntimeError(int32_t number, std::string description, std::string source)
    : std::runtime_error(description), m_number(number), m_description(std::move(description)),
      m_source(std::move(source)) {}

// With two arguments the text is the source, not the description; a description of one's own needs
// the three-argument form.
void raise(int32_t number, std::string source) { throw RuntimeError(number, std::move(source)); }

void raise(int32_t number, std::string description, std::string source) {
  throw RuntimeError(number, std::move(description), std::move(source));
}

}  // namespace tavrel
