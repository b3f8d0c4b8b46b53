/*
 * Builds JSON snapshots of a hosted panel and of the services around it. The views of controls,
 * footer, editors and drawings each parse a control's property text afresh through controlJson and
 * pick their part from it, so nothing is cached between calls. dumpJson joins those views with the
 * variables, writes, reports and messages, and still works when there is no panel.
 */
#include "host/core/PanelView.h"

#include <array>

#include "host/core/HostServices.h"
#include "host/core/ValueJson.h"
#include "platform/controls/Properties.h"

namespace tavrel::host {

// Every view of a control is its class's property table through the one serialiser; the
// dump's sections for the footer, the editors and the drawings are parts of that view.
nlohmann::json controlJson(const vb::Control& control) {
  // With exceptions off, text that does not parse yields a discarded value instead of throwing
  // here.
  return nlohmann::json::parse(vb::propertiesJson(control), nullptr, false);
}

nlohmann::json controlsJson(HostedControl& panel) {
  nlohmann::json j = nlohmann::json::object();
  for (const vb::Control* c : panel.surface().controls()) j[c->key()] = controlJson(*c);
  return j;
}

nlohmann::json footerJson(HostedControl& panel) {
  auto* footer = findControl<BrenloFußzeile::Fußzeile>(panel, "Fußzeile");
  if (!footer) return nullptr;
  nlohmann::json j = nlohmann::json::object();
  nlohmann::json props = controlJson(*footer);
  int k = 0;
  // Keys are numbered from 1 as strings, so the first one lands under "1". A table without "keys"
  // gives null there, which iterates as empty and leaves an empty object.
  for (const auto& key : props["keys"]) j[std::to_string(++k)] = key;
  return j;
}

namespace {
// An editor's own state with where it lies and whether it shows.
nlohmann::json editorJson(const vb::Control* editor, const char* state) {
  if (!editor) return nullptr;
  nlohmann::json props = controlJson(*editor);
  // A missing state entry reads as null, and the assignments below then turn it into an object
  // holding only visible and left.
  nlohmann::json j = props[state];
  j["visible"] = props["visible"];
  j["left"] = props["left"];
  return j;
}
}  // namespace

nlohmann::json maskJson(HostedControl& panel) {
  return editorJson(findControl<BrenloEingabemaske::Eingabemaske>(panel, "Eingabemaske"), "mask");
}

nlohmann::json limitEntryJson(HostedControl& panel) {
  return editorJson(findControl<BrenloIniEingabe::IniEingabe>(panel, "IniEingabe"), "limits");
}

nlohmann::json drawingsJson(HostedControl& panel) { return controlJson(panel.surface())["drawings"]; }

nlohmann::json dumpJson(HostedControl* panel, const HostServices& services) {
  nlohmann::json j = nlohmann::json::object();
  if (panel) {
    nlohmann::json state = nlohmann::json::parse(panel->stateJson(), nullptr, false);
    // value() throws on anything but an object, so unusable panel state becomes an empty object
    // and both sections fall back to {}.
    if (state.is_discarded() || !state.is_object()) state = nlohmann::json::object();
    j["panel"] = state.value("panel", nlohmann::json::object());
    j["global"] = state.value("global", nlohmann::json::object());
    j["controls"] = controlsJson(*panel);
    j["footer"] = footerJson(*panel);
    j["mask"] = maskJson(*panel);
    j["limitEntry"] = limitEntryJson(*panel);
    j["drawings"] = drawingsJson(*panel);
  } else {
    j["panel"] = nullptr;
  }

  nlohmann::json vars = nlohmann::json::object();
  for (const auto& [name, value] : services.image().variables()) vars[name] = toJson(value);
  j["vars"] = std::move(vars);

  nlohmann::json writes = nlohmann::json::array();
  for (const auto& w : services.writes()) writes.push_back({{"var", w.var}, {"value", toJson(w.value)}});
  j["writes"] = std::move(writes);

  nlohmann::json reports = nlohmann::json::array();
  for (const auto& r : services.reports())
    reports.push_back({{"number", r.number},
                       {"description", r.description},
                       {"source", r.source},
                       {"procedure", r.procedure},
                       {"first", r.first}});
  j["reports"] = std::move(reports);
  j["messages"] = services.messages();
  return j;
}

}  // namespace tavrel::host
