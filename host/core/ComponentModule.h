// The component module (Tavrel.so) opened at run time, and the panels it creates.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/system/HostedControl.h"

namespace tavrel::host {

// The module could not be opened, lacks the entry point, or refused to create a panel.
class ModuleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ComponentModule {
 public:
  // Opens the module and finds its entry point; throws ModuleError with the path and the
  // loader's own reason. The module stays loaded for the rest of the process, since panels,
  // their handlers and the process-wide tables of the component live in its code.
  explicit ComponentModule(std::string path);
  ComponentModule(const ComponentModule&) = delete;
  ComponentModule& operator=(const ComponentModule&) = delete;

  // A new panel (not yet initialized: the host raises UserControl_Initialize).
  std::unique_ptr<HostedControl> create() const;

  const std::string& path() const { return m_path; }

  // Tavrel.so in the folder of the running executable.
  static std::string defaultPath();

 private:
  std::string m_path;
  CreateControlFn m_create = nullptr;
};

}  // namespace tavrel::host
