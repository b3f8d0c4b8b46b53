// Set-points between the runtime and the set-point inputs.
#include "panel/Tavrel.h"

namespace tavrel {

void Tavrel::WerteLesen() {}
void Tavrel::WerteSchreiben() {}

}  // namespace tavrel
