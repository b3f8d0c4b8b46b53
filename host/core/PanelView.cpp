#include "host/core/PanelView.h"

#include <array>

#include "host/core/HostServices.h"
#include "host/core/ValueJson.h"

namespace tavrel::host {

namespace {

// The properties a host shows; bindings, intervals, font names and inner state stay inside.
bool shown(vb::Prop p) {
  using vb::Prop;
  switch (p) {
    case Prop::Left: case Prop::Top: case Prop::Width: case Prop::Height:
    case Prop::Visible: case Prop::Enabled: case Prop::Value: case Prop::Caption:
    case Prop::TextRef: case Prop::Text: case Prop::Color: case Prop::TextColor:
    case Prop::FillColor: case Prop::BorderColor: case Prop::Picture:
    case Prop::LowerLimit: case Prop::UpperLimit: case Prop::FontSize: case Prop::FontClass:
    case Prop::Alignment:
      return true;
    default:
      return false;
  }
}

}  // namespace

nlohmann::json controlJson(const vb::Control& control) {
  nlohmann::json j = nlohmann::json::object();
  control.describe([&](vb::Prop p, const Variant& value) {
    if (shown(p)) j[vb::propName(p)] = toJson(value);
  });
  return j;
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
  for (int k = 1; k <= BrenloFußzeile::Fußzeile::Tasten; ++k) {
    j[std::to_string(k)] = {{"aktiv", footer->Aktiv(k)},
                            {"farbe", footer->Farbe(k)},
                            {"grafik", footer->Grafik(k)},
                            {"textNummer", footer->TextNummer(k)}};
  }
  return j;
}

nlohmann::json maskJson(HostedControl& panel) {
  auto* mask = findControl<BrenloEingabemaske::Eingabemaske>(panel, "Eingabemaske");
  if (!mask) return nullptr;
  return {{"offen", mask->Offen()},
          {"visible", mask->Visible()},
          {"left", toJson(Variant(mask->Left()))},
          {"objekt", mask->Objekt() ? nlohmann::json(mask->Objekt()->key()) : nlohmann::json(nullptr)},
          {"meldung", mask->Meldung()}};
}

nlohmann::json limitEntryJson(HostedControl& panel) {
  auto* entry = findControl<BrenloIniEingabe::IniEingabe>(panel, "IniEingabe");
  if (!entry) return nullptr;
  return {{"offen", entry->Offen()},
          {"visible", entry->Visible()},
          {"left", toJson(Variant(entry->Left()))},
          {"minWert", entry->MinWert()},
          {"maxWert", entry->MaxWert()},
          {"stufe", entry->Stufe()},
          {"absMin", entry->AbsMin()},
          {"absMax", entry->AbsMax()},
          {"objekt", entry->Objekt() ? nlohmann::json(entry->Objekt()->key()) : nlohmann::json(nullptr)},
          {"meldung", entry->Meldung()}};
}

nlohmann::json drawingsJson(HostedControl& panel) {
  nlohmann::json j = nlohmann::json::array();
  for (const vb::Drawing& d : panel.surface().drawings()) {
    j.push_back({{"kind", d.box ? "box" : "line"},
                 {"x1", toJson(Variant(d.x1))},
                 {"y1", toJson(Variant(d.y1))},
                 {"x2", toJson(Variant(d.x2))},
                 {"y2", toJson(Variant(d.y2))},
                 {"color", d.color}});
  }
  return j;
}

nlohmann::json dumpJson(HostedControl* panel, const HostServices& services) {
  nlohmann::json j = nlohmann::json::object();
  if (panel) {
    nlohmann::json state = nlohmann::json::parse(panel->stateJson(), nullptr, false);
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
