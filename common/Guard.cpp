/*
 * Counts a guard's failed step and passes its error on under the procedure's name.
 */
#include "common/Guard.h"

#include "common/MGlobal.h"

namespace tavrel {

void Guard::report(const RuntimeError& e) noexcept {
  ++m_failures;
  MGlobal::ErrMessage(static_cast<double>(e.Number()), e.Description(), e.Source(), m_procedure);
}

}  // namespace tavrel
