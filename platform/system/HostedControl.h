// What a hosted visual control offers its host: the container's notifications, its surface
// with every control on it, its automation methods, and a description of its state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/controls/Controls.h"

namespace tavrel {

// What a host asks of a panel often (every message, every station each second), answered
// from its fields without describing its whole state.
struct PanelFacts {
  int page = 0;                // the page of zones shown
  bool changePending = false;  // set-points typed and neither accepted nor discarded yet
  // How the panel's last save of presets went.
  struct Save {
    bool ok = true;
    std::string reason;                  // why not
    std::vector<std::string> conflicts;  // fields another writer had changed too
  } lastSave;
};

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
  // The facts a host asks for; a control without such state answers the defaults.
  virtual PanelFacts facts() const { return {}; }
};

// The entry point a component module exports: a new control, owned by the caller.
using CreateControlFn = HostedControl* (*)();
inline constexpr const char* kCreateControlSymbol = "TavrelCreateControl";

}  // namespace tavrel
