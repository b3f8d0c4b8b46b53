// Loading and saving a page's limits.
#include "panel/Tavrel.h"

namespace tavrel {

void Tavrel::IniLesen() {}
void Tavrel::IniSchreiben() {}

}  // namespace tavrel
