// The cyclic refresh of the six visible zones.
#include "panel/Tavrel.h"

namespace tavrel {

void Tavrel::Timer_Timer() {}

}  // namespace tavrel
