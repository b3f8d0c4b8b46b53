// The panel's state as JSON, for the host's dump.
#include "panel/Tavrel.h"

namespace tavrel {

std::string Tavrel::stateJson() const { return "{}"; }

}  // namespace tavrel
