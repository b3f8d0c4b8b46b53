// What a host reads from and sends to a panel: its controls by name and index, their
// properties, the companions' state, and the whole dump of a panel and its services.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/companions/Companions.h"
#include "platform/system/HostedControl.h"

namespace tavrel::host {

class HostServices;

// The control of that name and index on the panel's surface when it has type T, else null.
template <class T>
T* findControl(HostedControl& panel, std::string_view name, int index = 0) {
  return dynamic_cast<T*>(panel.surface().find(name, index));
}

// The properties a host shows of one control (geometry, visibility, value, texts, colours,
// picture, limits, font size and class, alignment), by their dump names.
nlohmann::json controlJson(const vb::Control& control);

// Every control of the surface, keyed "SollWert(7)", "Überschrift".
nlohmann::json controlsJson(HostedControl& panel);

// The companions by their typed members; null when the panel has no such companion.
nlohmann::json footerJson(HostedControl& panel);
nlohmann::json maskJson(HostedControl& panel);
nlohmann::json limitEntryJson(HostedControl& panel);
nlohmann::json drawingsJson(HostedControl& panel);

// The full dump: panel, global, controls, footer, mask, limitEntry, vars, writes, reports,
// messages, drawings. Without a panel only the services' part is filled.
nlohmann::json dumpJson(HostedControl* panel, const HostServices& services);

}  // namespace tavrel::host
