// The runtime's variable service: process variables read and written by name as variants.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/basic/Variant.h"

namespace tavrel {

// The number of the run-time error for a variable the image does not know (an automation
// object's own error, as the runtime's variable service returned it).
inline constexpr int32_t kUnknownVariable = static_cast<int32_t>(0x80040201u);

class VariableService {
 public:
  virtual ~VariableService() = default;
  // The variable's current value; an unknown variable raises a run-time error.
  virtual Variant read(const std::string& name) = 0;
  // Writes the value; the status is the runtime's own (0 = done). An unknown variable raises.
  virtual int16_t write(const std::string& name, const Variant& value) = 0;
};

// The default variable service: an in-memory process image of declared variables.
// Names whose first component is "Ch-1." are client-local: while a local scope is set
// they live there, so that each screen (browser session) has its own.
class ProcessImage : public VariableService {
 public:
  Variant read(const std::string& name) override;
  int16_t write(const std::string& name, const Variant& value) override;

  void declare(const std::string& name, Variant value);
  void remove(const std::string& name);
  // Declared here or, for an image with defaults, there.
  bool has(const std::string& name) const;
  // Every variable held by this image itself, by name (not its defaults).
  const std::map<std::string, Variant>& variables() const { return m_vars; }

  // Client-local variables of the current screen; null: they live in this image.
  void setLocalScope(ProcessImage* scope) { m_local = scope; }
  ProcessImage* localScope() const { return m_local; }

  // A screen's image that holds only what differs from the installation's: a name it does
  // not hold reads the defaults' value (as it is now), and its first write keeps the value
  // here, never in the defaults. Null: no defaults. The defaults must outlive this image.
  void setDefaults(const ProcessImage* defaults) { m_defaults = defaults; }
  const ProcessImage* defaults() const { return m_defaults; }

  // Called after every successful write (name, value), for hosts that watch variables.
  std::function<void(const std::string&, const Variant&)> onWrite;

  static bool isClientLocal(const std::string& name) { return name.rfind("Ch-1.", 0) == 0; }

 private:
  ProcessImage* scopeFor(const std::string& name);
  // The value this image reads for the name: its own, else its defaults'; null if neither.
  const Variant* find(const std::string& name) const;
  std::map<std::string, Variant> m_vars;
  ProcessImage* m_local = nullptr;
  const ProcessImage* m_defaults = nullptr;
};

}  // namespace tavrel
