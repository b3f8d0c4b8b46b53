// Set-point presentation and the scale markers.
#include "panel/Tavrel.h"

namespace tavrel {

void Tavrel::EingabeDarstellen(bool) {}
void Tavrel::ZeichnenPfeile() {}

}  // namespace tavrel
