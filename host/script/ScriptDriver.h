// The headless driver: runs a JSON Lines script against one panel at a time. The script is
// the only source of events (no timer fires by itself, no simulated machine), so a run is
// deterministic.
#pragma once

#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "host/core/HostOptions.h"
#include "platform/system/HostedControl.h"

namespace tavrel::host {

class ComponentModule;
class HostServices;

// A line the driver can not run: malformed, an unknown operation, a missing or wrong field,
// or a control the panel does not have.
class ScriptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ScriptDriver {
 public:
  ScriptDriver(HostServices& services, const ComponentModule& module, std::ostream& out);
  ~ScriptDriver();

  // Runs one operation object; throws ScriptError when it can not.
  void execute(const nlohmann::json& op);
  // Runs every line of a script; returns the exit code (0 done, 2 script error, 1 host failure)
  // after writing the reason, with its line number, to err.
  int run(std::istream& script, std::ostream& err);

  HostedControl* panel() { return m_panel.get(); }

 private:
  HostedControl& requirePanel(const std::string& op);
  void replacePanel();

  HostServices& m_services;
  const ComponentModule& m_module;
  std::ostream& m_out;
  std::unique_ptr<HostedControl> m_panel;
  bool m_terminated = false;
};

// tavrel-host --script FILE|-: 0 at the end of the script, 2 on a malformed line or an
// unknown operation (with a message naming the line), 1 when the host cannot start.
int runScript(const HostOptions& options);

}  // namespace tavrel::host
