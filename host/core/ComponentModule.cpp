/*
 * Loads a shared library and keeps the address of its factory function, through which panels are
 * made. All loading happens in the constructor, which either sets m_create or throws, so create()
 * calls it unchecked.
 */
#include "host/core/ComponentModule.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

namespace tavrel::host {

ComponentModule::ComponentModule(std::string path) : m_path(std::move(path)) {
  if (m_path.empty()) throw ModuleError("component module: no path given");
  std::error_code ec;
  if (!std::filesystem::exists(m_path, ec))
    throw ModuleError("component module '" + m_path + "' not found");
  // A path without a slash would make dlopen search the library path instead of this file.
  std::string open = m_path.find('/') == std::string::npos ? "./" + m_path : m_path;
  dlerror();
  // RTLD_NOW makes an unresolved function fail here instead of in the middle of a panel's work. On
  // success the handle is dropped on purpose, since the module is not to be unloaded.
  void* handle = dlopen(open.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    throw ModuleError("component module '" + m_path + "' can not be loaded: " + (why ? why : "unknown reason"));
  }
  dlerror();
  void* symbol = dlsym(handle, kCreateControlSymbol);
  if (!symbol) {
    const char* why = dlerror();
    dlclose(handle);
    throw ModuleError("component module '" + m_path + "' has no entry point " + kCreateControlSymbol +
                      (why ? std::string(": ") + why : std::string()));
  }
  m_create = reinterpret_cast<CreateControlFn>(symbol);
}

std::unique_ptr<HostedControl> ComponentModule::create() const {
  HostedControl* control = m_create();
  if (!control) throw ModuleError("component module '" + m_path + "' created no panel");
  // The caller owns the panel from here on.
  return std::unique_ptr<HostedControl>(control);
}

std::string ComponentModule::defaultPath() {
  char buf[PATH_MAX];
  // readlink() adds no terminating zero, so one byte is kept back for it.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "Tavrel.so";
  buf[n] = '\0';
  return (std::filesystem::path(buf).parent_path() / "Tavrel.so").string();
}

}  // namespace tavrel::host
