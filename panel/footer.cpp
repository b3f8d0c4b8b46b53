// Footer locking and the footer keys' actions.
#include "panel/Tavrel.h"

namespace tavrel {

void Tavrel::FußzeileFreigabe(bool) {}
void Tavrel::Fußzeile_TasteClick(int16_t) {}

}  // namespace tavrel
