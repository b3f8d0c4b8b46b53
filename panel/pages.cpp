// Page switching and the frame of the zone area.
#include "panel/Tavrel.h"

namespace tavrel {

void Tavrel::SeiteWechseln() {}
void Tavrel::Rahmen(const Variant&, const Variant&, const Variant&, int16_t) {}

}  // namespace tavrel
