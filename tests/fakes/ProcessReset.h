// Puts the process-wide state back to a fresh start: services, geometry, error count, the
// ini and preset tables. The module is named "Tavrel", as the installed component is.
#pragma once

#include "common/MGlobal.h"
#include "platform/system/Services.h"
#include "storage/MService.h"

namespace tavrel::fakes {

inline void resetProcess() {
  resetServices();
  MGlobal::resetForTests();
  MService::resetForTests();
  setModuleFileNameOverride("Tavrel");
}

}  // namespace tavrel::fakes
