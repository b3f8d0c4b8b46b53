// The panel's state as JSON, for the host's dump: every field under its own name, and the
// process-wide values of the common services.
#include <charconv>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "common/MGlobal.h"
#include "panel/Tavrel.h"
#include "storage/MService.h"

namespace tavrel {

namespace {

using nlohmann::json;

// A 32-bit float by its shortest decimal form, so that 0.8f reads 0.8 and not 0.800000011920929.
double shortest(float f) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf - 1, f);
  *r.ptr = '\0';
  return std::strtod(buf, nullptr);
}

}  // namespace

// A change is pending from the first key typed into a set-point until it is accepted
// (key 10) or discarded (key 11, a page switch): the host and the browsers ask this only.
PanelFacts Tavrel::facts() const {
  PanelFacts f;
  f.page = Seite;
  f.machine = MaschinenBez;
  f.changePending = WerteGeaendert || AenderungAktiv;
  f.lastSave = {LetzteSpeicherung.ok, LetzteSpeicherung.grund, LetzteSpeicherung.konflikte};
  return f;
}

std::string Tavrel::stateJson() const {
  json panel = json::object();
  json zonenTab = json::array();
  for (const PresetDef& p : ZonenTab)
    zonenTab.push_back({{"var_name", p.var_name.str()},
                        {"offset_or_bitno", p.offset_or_bitno},
                        {"abs_min", p.abs_min},
                        {"abs_max", p.abs_max},
                        {"Min", p.Min},
                        {"Max", p.Max},
                        {"Pass", p.Pass}});
  json tastenStatus = json::array();
  for (const TastenEintrag& t : TastenStatus) tastenStatus.push_back({{"BildName", t.BildName.str()}, {"Vorhanden", t.Vorhanden}});
  json tastenFarbe = json::array();
  for (uint32_t c : TastenFarbe) tastenFarbe.push_back(c);
  json zonenMarke = json::array();
  for (bool m : ZonenMarke) zonenMarke.push_back(m);
  json edited = json::array();
  for (bool e : this->edited) edited.push_back(e);
  json altWerte = json::array();
  for (double v : AltWerte) altWerte.push_back(v);

  panel["Seite"] = Seite;
  panel["WerteGeaendert"] = WerteGeaendert;
  panel["EingabeAktiv"] = EingabeAktiv;
  panel["AenderungAktiv"] = AenderungAktiv;
  panel["Maschine"] = Maschine;
  panel["MaschinenBez"] = MaschinenBez;
  panel["AktSollwert"] = AktSollwert;
  panel["TastenFarbe"] = tastenFarbe;
  panel["ZugriffsStufe"] = ZugriffsStufe;
  panel["BedienFreigabe"] = BedienFreigabe;
  panel["OcxName"] = OcxName;
  panel["ZonenMarke"] = zonenMarke;
  panel["AltWerte"] = altWerte;
  panel["KnopfStartX"] = shortest(KnopfStartX);
  panel["KnopfLetztX"] = shortest(KnopfLetztX);
  panel["TastenStatus"] = tastenStatus;
  panel["ZonenTab"] = zonenTab;
  // How the last save of presets went, so that the host records what really happened.
  panel["LetzteSpeicherung"] = {{"ok", LetzteSpeicherung.ok},
                                {"grund", LetzteSpeicherung.grund},
                                {"konflikte", LetzteSpeicherung.konflikte}};
  panel["edited"] = edited;

  json global = {{"Aufloesung", MGlobal::Aufloesung},
                 {"AufloesungText", MGlobal::AufloesungText},
                 {"FaktorX", shortest(MGlobal::FaktorX)},
                 {"FaktorY", shortest(MGlobal::FaktorY)},
                 {"TwipsProPixelX", shortest(MGlobal::TwipsProPixelX)},
                 {"TwipsProPixelY", shortest(MGlobal::TwipsProPixelY)},
                 {"Arabisch", MGlobal::Arabisch},
                 {"ErrCount", MGlobal::ErrCount}};

  json out = {{"panel", panel}, {"global", global}};
  // Names from the runtime may come from a Windows-1252 world: never fail on them.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace tavrel
