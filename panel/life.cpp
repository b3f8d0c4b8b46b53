// Construction, layout, first display and shut-down.
#include "panel/Tavrel.h"

namespace tavrel {

void Tavrel::UserControl_Initialize() {}
void Tavrel::UserControl_Resize() {}
void Tavrel::UserControl_Show() {}
void Tavrel::UserControl_Terminate() {}

}  // namespace tavrel
