#include "platform/basic/RuntimeError.h"
#include "platform/runtime/VariableService.h"

namespace tavrel {

namespace {
[[noreturn]] void unknownVariable(const std::string& name) {
  raise(kUnknownVariable, "Variable '" + name + "' is not declared", "VariableService");
}
}  // namespace

ProcessImage* ProcessImage::scopeFor(const std::string& name) {
  return (m_local && isClientLocal(name)) ? m_local : this;
}

Variant ProcessImage::read(const std::string& name) {
  const ProcessImage* scope = scopeFor(name);
  auto it = scope->m_vars.find(name);
  if (it == scope->m_vars.end()) unknownVariable(name);
  return it->second;
}

int16_t ProcessImage::write(const std::string& name, const Variant& value) {
  ProcessImage* scope = scopeFor(name);
  auto it = scope->m_vars.find(name);
  if (it == scope->m_vars.end()) unknownVariable(name);
  // The value is kept as given: the runtime stores what the panel writes, type included.
  if (beforeWrite) {
    Variant checked = value;
    if (!beforeWrite(name, it->second, checked)) return 0;
    it->second = std::move(checked);
  } else {
    it->second = value;
  }
  if (onWrite) onWrite(name, it->second);
  return 0;
}

void ProcessImage::declare(const std::string& name, Variant value) { m_vars[name] = std::move(value); }

void ProcessImage::remove(const std::string& name) { m_vars.erase(name); }

bool ProcessImage::has(const std::string& name) const { return m_vars.count(name) != 0; }

}  // namespace tavrel
