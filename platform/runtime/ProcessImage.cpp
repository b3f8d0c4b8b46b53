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

const Variant* ProcessImage::find(const std::string& name) const {
  if (auto it = m_vars.find(name); it != m_vars.end()) return &it->second;
  if (m_defaults)
    if (auto it = m_defaults->m_vars.find(name); it != m_defaults->m_vars.end()) return &it->second;
  return nullptr;
}

Variant ProcessImage::read(const std::string& name) {
  const Variant* held = scopeFor(name)->find(name);
  if (!held) unknownVariable(name);
  return *held;
}

int16_t ProcessImage::write(const std::string& name, const Variant& value) {
  ProcessImage* scope = scopeFor(name);
  auto own = scope->m_vars.find(name);
  const Variant* held = own != scope->m_vars.end() ? &own->second : scope->find(name);
  if (!held) unknownVariable(name);
  // The value is kept as given: the runtime stores what the panel writes, type included.
  // A screen's first write of a name it reads from its defaults keeps the value with it.
  Variant& slot = own != scope->m_vars.end() ? own->second : scope->m_vars[name];
  slot = value;
  if (onWrite) onWrite(name, slot);
  return 0;
}

void ProcessImage::declare(const std::string& name, Variant value) { m_vars[name] = std::move(value); }

void ProcessImage::remove(const std::string& name) { m_vars.erase(name); }

bool ProcessImage::has(const std::string& name) const { return find(name) != nullptr; }

}  // namespace tavrel
