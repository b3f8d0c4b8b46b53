// What a hosted visual control offers its host: the container's notifications, its surface
// with every control on it, its automation methods, and a description of its state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/controls/Controls.h"

namespace tavrel {

class HostedControl {
 public:
  virtual ~HostedControl() = default;
  virtual void UserControl_Initialize() = 0;  // created
  virtual void UserControl_Show() = 0;        // first shown
  virtual void UserControl_Resize() = 0;      // resized by the host
  virtual void UserControl_Terminate() = 0;   // destroyed
  virtual vb::UserControl& surface() = 0;
  // Calls an automation method without arguments by name; false when there is none.
  virtual bool invoke(std::string_view method) = 0;
  // JSON object {"panel": {...state fields...}, "global": {...process-wide values...}}.
  virtual std::string stateJson() const = 0;
  // One number of the panel's state by its field name ("Seite", "WerteGeaendert", booleans
  // as 1 and 0), without describing the whole state: hosts ask it of every panel often.
  // Empty for a field the control does not answer this way (then stateJson has it).
  virtual std::optional<double> stateNumber(std::string_view field) const {
    (void)field;
    return std::nullopt;
  }
};

// The entry point a component module exports: a new control, owned by the caller.
using CreateControlFn = HostedControl* (*)();
inline constexpr const char* kCreateControlSymbol = "TavrelCreateControl";

}  // namespace tavrel
