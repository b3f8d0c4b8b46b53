/*
 * Plays a script into a panel: runScript opens the input and builds the services, the module and
 * the driver, run reads line by line, and execute turns each parsed object into calls on the
 * services or on the one panel held. The small readers at the top throw ScriptError on a bad
 * field, so execute needs no error returns. The first line that fails ends the run. Operations on
 * the panel need a "create" before them; "set", "unset", "permission" and "dump" work without one.
 */
#include "host/script/ScriptDriver.h"

#include <fstream>
#include <iostream>
#include <limits>

#include "host/core/ComponentModule.h"
#include "host/core/HostServices.h"
#include "host/core/PanelView.h"
#include "host/core/ValueJson.h"

namespace tavrel::host {

namespace {

using nlohmann::json;

// The result refers into op, so op must outlive it. A field that is present but null passes here
// and is left to the typed readers to refuse.
const json& field(const json& op, const char* name) {
  auto it = op.find(name);
  if (it == op.end()) throw ScriptError(std::string("missing \"") + name + "\"");
  return *it;
}

std::string stringField(const json& op, const char* name) {
  const json& v = field(op, name);
  if (!v.is_string()) throw ScriptError(std::string("\"") + name + "\" must be a string");
  return v.get<std::string>();
}

bool boolField(const json& op, const char* name) {
  const json& v = field(op, name);
  if (!v.is_boolean()) throw ScriptError(std::string("\"") + name + "\" must be true or false");
  return v.get<bool>();
}

double numberField(const json& op, const char* name) {
  const json& v = field(op, name);
  if (!v.is_number()) throw ScriptError(std::string("\"") + name + "\" must be a number");
  return v.get<double>();
}

// The fallback stands in only for an absent field; one that is present with a wrong type, null
// included, still throws.
double optionalNumber(const json& op, const char* name, double fallback) {
  return op.contains(name) ? numberField(op, name) : fallback;
}

// Both bounds are allowed. A number written as 3.0 is refused, since the parser stores it as
// floating point. The range is checked before any narrowing, so callers may cast the result to the
// smaller type their bounds fit.
long integerField(const json& op, const char* name, long lo, long hi) {
  const json& v = field(op, name);
  if (!v.is_number_integer() || v.get<int64_t>() < lo || v.get<int64_t>() > hi)
    throw ScriptError(std::string("\"") + name + "\" must be a whole number from " + std::to_string(lo) + " to " +
                      std::to_string(hi));
  return static_cast<long>(v.get<int64_t>());
}

// Finds one element of a control array and checks its type. An absent control and one of another
// type give different messages, so the script's author sees whether the name or the operation is
// wrong.
template <class T>
T& control(HostedControl& panel, const std::string& name, int index, const char* kind) {
  vb::Control* c = panel.surface().find(name, index);
  if (!c) throw ScriptError("the panel has no control " + name + "(" + std::to_string(index) + ")");
  auto* typed = dynamic_cast<T*>(c);
  if (!typed) throw ScriptError("control " + c->key() + " is no " + kind);
  return *typed;
}

// For controls looked up without an index. It throws instead of returning null, so callers can
// chain a call straight onto the result.
template <class T>
T& companion(HostedControl& panel, const char* name) {
  auto* c = findControl<T>(panel, name);
  if (!c) throw ScriptError(std::string("the panel has no ") + name);
  return *c;
}

constexpr int16_t kLeftButton = 1;

}  // namespace

// The services, the module and the stream are only referred to and must outlive the driver, whose
// destructor may still call into the panel.
ScriptDriver::ScriptDriver(HostServices& services, const ComponentModule& module, std::ostream& out)
    : m_services(services), m_module(module), m_out(out) {}

ScriptDriver::~ScriptDriver() {
  // The end of the run closes the screen: a panel still alive is terminated as a host would.
  if (m_panel && !m_terminated) m_panel->UserControl_Terminate();
}

// Asks only whether a panel exists: after "terminate" the object stays held until the next
// "create", so it still passes here.
HostedControl& ScriptDriver::requirePanel(const std::string& op) {
  if (!m_panel) throw ScriptError("\"" + op + "\" needs a panel: no \"create\" before it");
  return *m_panel;
}

// The old panel is terminated and destroyed before the new one is made, so two never live at once.
// Clearing m_terminated gives the new panel a terminate call of its own later.
void ScriptDriver::replacePanel() {
  if (m_panel && !m_terminated) m_panel->UserControl_Terminate();
  m_panel.reset();
  m_terminated = false;
  m_panel = m_module.create();
  m_panel->UserControl_Initialize();
}

void ScriptDriver::execute(const json& op) {
  if (!op.is_object()) throw ScriptError("a line must be one JSON object");
  auto opIt = op.find("op");
  if (opIt == op.end() || !opIt->is_string()) throw ScriptError("no operation (\"op\")");
  const std::string name = opIt->get<std::string>();

  if (name == "set") {
    std::string var = stringField(op, "var");
    Variant value;
    // Only the conversion's invalid_argument is translated, so a bad value counts as a script
    // error (exit code 2) and not as a host failure (1). The ScriptError for a missing field is no
    // invalid_argument and passes through unchanged.
    try {
      value = fromJson(field(op, "value"));
    } catch (const std::invalid_argument& e) {
      throw ScriptError(std::string("\"value\": ") + e.what());
    }
    m_services.image().declare(var, std::move(value));
  } else if (name == "unset") {
    m_services.image().remove(stringField(op, "var"));
  } else if (name == "permission") {
    m_services.tree().setPermission(boolField(op, "value"));
  } else if (name == "create") {
    replacePanel();
  } else if (name == "show") {
    requirePanel(name).UserControl_Show();
  } else if (name == "resize") {
    HostedControl& panel = requirePanel(name);
    // Both numbers are read before either is applied, so a missing height leaves the width
    // untouched. The surface has its new size before the resize event runs.
    float w = static_cast<float>(numberField(op, "width"));
    float h = static_cast<float>(numberField(op, "height"));
    panel.surface().Width(w);
    panel.surface().Height(h);
    panel.UserControl_Resize();
  } else if (name == "terminate") {
    requirePanel(name).UserControl_Terminate();
    // Keeps replacePanel and the destructor from terminating this panel a second time.
    m_terminated = true;
  } else if (name == "tick" || name == "ticks") {
    HostedControl& panel = requirePanel(name);
    // A "tick" is a "ticks" with n = 1. With n = 0 nothing fires, yet the panel and its timer must
    // still exist.
    long n = name == "tick" ? 1 : integerField(op, "n", 0, 1000000);
    auto& timer = companion<vb::Timer>(panel, "Timer");
    for (long i = 0; i < n; ++i) timer.fire();
  } else if (name == "mousedown") {
    HostedControl& panel = requirePanel(name);
    std::string ctl = stringField(op, "control");
    int index = static_cast<int>(integerField(op, "index", 0, 32767));
    float x = static_cast<float>(optionalNumber(op, "x", 0)), y = static_cast<float>(optionalNumber(op, "y", 0));
    // Two unrelated control types take a mouse down, so the lookup is done here and each type is
    // tried in turn, where control() would demand a single one.
    vb::Control* c = panel.surface().find(ctl, index);
    if (!c) throw ScriptError("the panel has no control " + ctl + "(" + std::to_string(index) + ")");
    if (auto* in = dynamic_cast<VisiWinStudioLib::VWSVarIn*>(c))
      in->mouseDown(kLeftButton, 0, x, y);
    else if (auto* img = dynamic_cast<vb::Image*>(c))
      img->mouseDown(kLeftButton, 0, x, y);
    else
      throw ScriptError("control " + c->key() + " takes no mouse down");
  } else if (name == "mouse") {
    HostedControl& panel = requirePanel(name);
    std::string ctl = stringField(op, "control");
    int index = static_cast<int>(integerField(op, "index", 0, 32767));
    std::string event = stringField(op, "event");
    // Unlike in "mousedown", x must be given here; y still falls back to 0.
    float x = static_cast<float>(numberField(op, "x")), y = static_cast<float>(optionalNumber(op, "y", 0));
    auto& img = control<vb::Image>(panel, ctl, index, "picture control with mouse events");
    if (event == "down")
      img.mouseDown(kLeftButton, 0, x, y);
    else if (event == "move")
      img.mouseMove(kLeftButton, 0, x, y);
    else if (event == "up")
      img.mouseUp(kLeftButton, 0, x, y);
    else
      throw ScriptError("\"event\" must be \"down\", \"move\" or \"up\", not \"" + event + "\"");
  } else if (name == "click") {
    HostedControl& panel = requirePanel(name);
    std::string ctl = stringField(op, "control");
    int index = static_cast<int>(integerField(op, "index", 0, 32767));
    control<VisiWinStudioLib::VWSKey>(panel, ctl, index, "key").click();
  } else if (name == "footer") {
    HostedControl& panel = requirePanel(name);
    int key = static_cast<int>(integerField(op, "key", -32768, 32767));
    companion<BrenloFußzeile::Fußzeile>(panel, "Fußzeile").click(key);
  } else if (name == "mask") {
    HostedControl& panel = requirePanel(name);
    Variant value;
    try {
      value = fromJson(field(op, "value"));
    } catch (const std::invalid_argument& e) {
      throw ScriptError(std::string("\"value\": ") + e.what());
    }
    companion<BrenloEingabemaske::Eingabemaske>(panel, "Eingabemaske").enter(value);
  } else if (name == "mask.done") {
    companion<BrenloEingabemaske::Eingabemaske>(requirePanel(name), "Eingabemaske").close();
  } else if (name == "limits") {
    HostedControl& panel = requirePanel(name);
    double min = numberField(op, "min"), max = numberField(op, "max");
    // The bounds keep the cast from wrapping: 40000 is refused, where a bare cast to 16 bits would
    // make it -25536.
    auto level = static_cast<int16_t>(integerField(op, "level", INT16_MIN, INT16_MAX));
    companion<BrenloIniEingabe::IniEingabe>(panel, "IniEingabe").confirm(min, max, level);
  } else if (name == "limits.lostfocus") {
    companion<BrenloIniEingabe::IniEingabe>(requirePanel(name), "IniEingabe").loseFocus();
  } else if (name == "dump") {
    // Without a panel a null pointer is passed, so a dump may come before any "create". The indent
    // of -1 keeps the dump on one line, and bytes that are not valid UTF-8 are replaced, where the
    // default handler would throw. The flush lets a reader at the other end of a pipe see each
    // dump at once.
    m_out << dumpJson(m_panel.get(), m_services).dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    m_out.flush();
  } else if (name == "call") {
    std::string method = stringField(op, "method");
    if (!requirePanel(name).invoke(method)) throw ScriptError("the panel has no method \"" + method + "\"");
  } else {
    throw ScriptError("unknown operation \"" + name + "\"");
  }
}

int ScriptDriver::run(std::istream& script, std::ostream& err) {
  std::string line;
  long number = 0;
  while (std::getline(script, line)) {
    // Counted before the blank-line test, so the number in a message matches the line in an
    // editor.
    ++number;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;  // blank lines separate nothing
    try {
      json op;
      // A parse error would otherwise reach the handler for std::exception below and end the run
      // with 1; as a ScriptError it gives 2. ScriptError also has to be caught first, being a
      // std::exception itself.
      try {
        op = json::parse(line);
      } catch (const json::parse_error& e) {
        throw ScriptError(std::string("malformed line: ") + e.what());
      }
      execute(op);
    } catch (const ScriptError& e) {
      err << "tavrel-host: script line " << number << ": " << e.what() << '\n';
      return 2;
    } catch (const std::exception& e) {
      err << "tavrel-host: script line " << number << ": the host failed: " << e.what() << '\n';
      return 1;
    }
  }
  // getline ends the loop at the end of the input and on a read error alike; only bad() tells a
  // broken read from a finished script.
  if (script.bad()) {
    err << "tavrel-host: reading the script failed after line " << number << '\n';
    return 1;
  }
  return 0;
}

int runScript(const HostOptions& options) {
  std::ifstream file;
  std::istream* in = &std::cin;
  if (options.script != "-") {
    file.open(options.script);
    if (!file) {
      std::cerr << "tavrel-host: script '" << options.script << "' can not be opened\n";
      return 1;
    }
    in = &file;
  }
  try {
    HostServices services(options);
    ComponentModule module(options.module);
    // The inner block ends the driver, and with it a panel still alive, while the services and the
    // module exist and before the final flush. The code is kept outside it for the return.
    int code;
    {
      ScriptDriver driver(services, module, std::cout);
      code = driver.run(*in, std::cerr);
    }
    std::cout.flush();
    return code;
  } catch (const std::exception& e) {
    std::cerr << "tavrel-host: " << e.what() << '\n';
    return 1;
  }
}

}  // namespace tavrel::host
