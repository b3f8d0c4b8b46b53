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
  std::string machine;         // the designation of the machine shown ("EX1"); empty: none yet
  bool changePending = false;  // set-points typed and neither accepted nor discarded yet
  // How the panel's last save of presets went.
  struct Save {
    bool ok = true;
    std::string reason;                  // why not
    std::vector<std::string> conflicts;  // fields another writer had changed too
  } lastSave;
};

// A set-point the operator is editing (the keypad open on it, or a change pending), as the
// host asks for it: to tell the operator that someone else changed it meanwhile, to ask
// before an accept overwrites that, and to name what a logout throws away.
struct SetPointEdit {
  int slot = 0;       // 1..36 on the page shown
  int zone = 0;       // the machine's zone, 1..24
  int setPoint = 0;   // 1..6 within the zone
  std::string variable;  // the zone's set-point array
  Variant base;       // the machine's value when the edit began (input form)
  Variant machine;    // the machine's value now (input form)
  Variant mine;       // what the operator's input shows
  bool pending = false;  // the operator's value waits to be accepted
  // The machine's value changed since the edit began: by another station, a tool or the machine.
  bool overtaken = false;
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
  // The set-points being edited now; none for a control without editing.
  virtual std::vector<SetPointEdit> edits() const { return {}; }
  // The operator saw the machine's new value of the slot and keeps his own: the edit now
  // starts from the machine's value, so an accept writes it without asking again.
  virtual void overrule(int /*slot*/) {}
  // The operator takes the machine's value of the slot: his edit of it is dropped.
  virtual void takeMachineValue(int /*slot*/) {}
  // What the cyclic refresh (the timer's tick) reads and changes of the panel, as identities:
  // two panels with equal keys come to equal states by the same refresh. Empty: not known.
  virtual std::vector<const void*> refreshKey() { return {}; }
  // Takes the refresh's result from `done`, which had this panel's key and has just refreshed,
  // instead of refreshing itself; false when it cannot (it then refreshes itself).
  virtual bool refreshLike(HostedControl& /*done*/) { return false; }
  // The same for the read-back of the machine's set-points (WerteLesen): what it reads and
  // changes of the panel, as identities; empty when the panel must read for itself (an edit
  // of its own, an open editor, a state the key cannot tell).
  virtual std::vector<const void*> readKey() { return {}; }
  // Takes the read-back's result from `done`, which had this panel's read key and has just
  // read; false when it cannot (it then reads itself).
  virtual bool readLike(HostedControl& /*done*/) { return false; }
};

// The entry point a component module exports: a new control, owned by the caller.
using CreateControlFn = HostedControl* (*)();
inline constexpr const char* kCreateControlSymbol = "TavrelCreateControl";

}  // namespace tavrel
