// Design-time geometry and settings of the panel's controls.
#include "panel/Tavrel.h"

namespace tavrel {

void Tavrel::design() {}

}  // namespace tavrel
