#include "host/session/Publisher.h"

#include <regex>

#include "host/core/ValueJson.h"
#include "platform/companions/Companions.h"
#include "platform/runtime/VisiWin.h"

namespace tavrel::host {

using json = nlohmann::json;

std::string Publisher::withoutPaths(const std::string& text) {
  static const std::regex path(R"((?:[A-Za-z]:)?[\\/](?:[^\s'"\\/]+[\\/])+([^\s'"\\/]+))");
  return std::regex_replace(text, path, "$1");
}

std::string Publisher::dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

void Publisher::sendTo(const Session& s, const json& msg) {
  if (s.connections.empty()) return;
  sendTo(s, dump(msg));
}

void Publisher::sendTo(const Session& s, std::string text) {
  if (s.connections.empty()) return;
  for (uint64_t c : s.connections) m_out.send(c, text);
  s.lastSent = Session::Clock::now();
}

// A tab learns that its host is there from any message: only those that got nothing for
// `quiet` get a beat (most get the refresh's delta every second, and no beat).
void Publisher::heartbeat(const SessionMap& sessions, std::chrono::milliseconds quietFor) {
  static const std::string text = dump({{"t", "hb"}});
  auto now = Session::Clock::now();
  auto quiet = now - quietFor;
  Outbox::Batch batch;
  for (auto& [id, s] : sessions) {
    if (s->connections.empty() || s->lastSent > quiet) continue;
    for (uint64_t c : s->connections) batch.emplace_back(c, text);
    s->lastSent = now;
  }
  if (!batch.empty()) m_out.sendAll(std::move(batch));
}

void Publisher::broadcast(const SessionMap& sessions, const json& msg) {
  std::string text = dump(msg);
  for (auto& [id, s] : sessions)
    for (uint64_t c : s->connections) m_out.send(c, text);
}

void Publisher::toService(const SessionMap& sessions, const json& msg) {
  for (auto& [id, s] : sessions)
    if (s->level() >= 5) sendTo(*s, msg);
}

json Publisher::sessionInfo(const Session& s) const {
  json info = loginInfo(*s.login);
  info["lang"] = s.lang;
  info["rtl"] = textStore().rightToLeft(s.lang);
  info["tab"] = s.tab;
  std::string designation;
  if (auto it = s.local.variables().find("Ch-1.intern<.aktuelle_maschine>"); it != s.local.variables().end()) {
    try {
      Variant m = it->second;
      std::string number = m.type() == VarType::Integer ? std::to_string(m.rawInteger())
                           : m.type() == VarType::Long  ? std::to_string(m.rawLong())
                                                        : "";
      auto& vars = m_services.image().variables();
      if (auto d = vars.find("parameter<.maschinenbez_" + number + ">"); d != vars.end() && d->second.isString())
        designation = d->second.rawString();
    } catch (...) {
    }
  }
  info["designation"] = designation;
  // Whether Abmelden must ask first: the panel says so, the browser does not guess it.
  info["changePending"] = s.panel && s.panel->facts().changePending;
  return info;
}

json Publisher::loginInfo(const Login& l) const {
  json langs = json::array();
  for (const auto& code : textStore().languages())
    langs.push_back({{"code", code}, {"name", textStore().displayName(code)}, {"rtl", textStore().rightToLeft(code)}});
  return {{"user", l.user},  {"level", l.level},         {"lang", l.lang},
          {"rtl", textStore().rightToLeft(l.lang)}, {"languages", langs}, {"designation", ""},
          {"service", l.level >= 5}, {"idleMinutes", m_options.idleMinutes}, {"colours", m_options.colours}};
}

json Publisher::footerKeys(const vb::Control& control) const {
  json keys = json::array();
  auto* footer = dynamic_cast<const BrenloFußzeile::Fußzeile*>(&control);
  if (!footer) return keys;
  for (int k = 1; k <= BrenloFußzeile::Fußzeile::Tasten; ++k) {
    int16_t n = footer->TextNummer(k);
    std::string caption;
    // A text may have a wording per key ("Standard.10000.10" accept, ".11" discard).
    if (n != 0)
      caption = textStore()
                    .lookup("Standard." + std::to_string(n) + "." + std::to_string(k))
                    .value_or(textStore().lookup("Standard." + std::to_string(n)).value_or(""));
    keys.push_back({{"aktiv", footer->Aktiv(k)},
                    {"farbe", footer->Farbe(k)},
                    {"grafik", footer->Grafik(k)},
                    {"textNummer", n},
                    {"caption", caption}});
  }
  return keys;
}

// A control's properties for the client; with onlyChanged the ones marked since the last flush.
json Publisher::describe(const vb::Control& c, bool onlyChanged) const {
  json props = json::object();
  bool textRefChanged = c.changed(vb::Prop::TextRef);
  c.describe([&](vb::Prop p, const Variant& value) {
    using vb::Prop;
    if (p == Prop::Binding || p == Prop::Interval) return;
    bool include = !onlyChanged || c.changed(p) || (p == Prop::Text && textRefChanged);
    if (!include) return;
    if (p == Prop::State) {
      if (c.TypeName() == "Fußzeile") props["keys"] = footerKeys(c);
      else if (auto* m = dynamic_cast<const BrenloEingabemaske::Eingabemaske*>(&c))
        props["mask"] = {{"offen", m->Offen()},
                         {"eingabe", m->Eingabe()},
                         {"meldung", m->Meldung()},
                         {"objekt", m->Objekt() ? json(m->Objekt()->key()) : json(nullptr)}};
      else if (auto* e = dynamic_cast<const BrenloIniEingabe::IniEingabe*>(&c))
        props["limits"] = {{"offen", e->Offen()},   {"minWert", e->MinWert()}, {"maxWert", e->MaxWert()},
                           {"stufe", e->Stufe()},   {"absMin", e->AbsMin()},   {"absMax", e->AbsMax()},
                           {"meldung", e->Meldung()},
                           {"objekt", e->Objekt() ? json(e->Objekt()->key()) : json(nullptr)}};
      else if (auto* f = dynamic_cast<const BrenloFeld::Feld*>(&c))
        props["edges"] = {f->links, f->rechts, f->oben, f->unten};
      else if (auto* u = dynamic_cast<const vb::UserControl*>(&c)) {
        json d = json::array();
        for (const auto& x : u->drawings())
          d.push_back({{"box", x.box}, {"x1", x.x1}, {"y1", x.y1}, {"x2", x.x2}, {"y2", x.y2}, {"color", x.color}});
        props["drawings"] = d;
      }
      return;
    }
    props[vb::propName(p)] = toJson(value);
  });
  return props;
}

json Publisher::snapshot(Session& s) {
  s.changePendingShown = s.panel && s.panel->facts().changePending;
  json controls = json::array();
  if (s.panel) {
    for (const vb::Control* c : s.panel->surface().controls()) {
      if (c->TypeName() == "Timer" || c->TypeName() == "VWSLangSelect") continue;
      controls.push_back({{"id", c->key()},
                          {"type", c->TypeName()},
                          {"name", c->Name()},
                          {"index", c->Index()},
                          {"container", c->Container() ? json(c->Container()->key()) : json(nullptr)},
                          {"props", describe(*c, false)}});
    }
  }
  // The error list of the whole host is the service stations' only; the others were told
  // of their own errors as they happened.
  json errors = json::array();
  const auto& reports = m_services.reports();
  if (s.level() >= 5)
    for (size_t i = reports.size() > 20 ? reports.size() - 20 : 0; i < reports.size(); ++i)
      errors.push_back({{"number", reports[i].number}, {"description", reports[i].description},
                        {"source", reports[i].source}, {"procedure", reports[i].procedure}});
  json boxes = json::array();
  for (const auto& b : s.boxes)
    boxes.push_back({{"id", b.id}, {"text", s.level() >= 5 ? b.text : withoutPaths(b.text)}});
  json msg = {{"t", "snapshot"},
              {"session", sessionInfo(s)},
              {"surface", s.panel ? describe(s.panel->surface(), false) : json::object()},
              {"controls", controls},
              {"errors", errors},
              {"boxes", boxes}};
  if (s.level() >= 5) {
    json items = json::array();
    for (const auto& e : m_audit.recent()) items.push_back(e);
    msg["audit"] = items;
  }
  return msg;
}

void Publisher::sendSnapshot(Session& s, std::optional<uint64_t> only) {
  SessionScope scope(m_current, &s);
  std::string text = dump(snapshot(s));
  if (only) {
    m_out.sendSnapshot(*only, text);
    return;
  }
  for (uint64_t c : s.connections) m_out.sendSnapshot(c, text);
  s.lastSent = Session::Clock::now();
  // Every browser of the session has it all now: no delta repeats it (the timer still
  // learns that it was switched).
  if (s.panel) {
    bool timerChanged = false;
    s.panel->surface().takeChanges([&](vb::Control& c) { timerChanged = timerChanged || &c == s.timer; });
    if (timerChanged && onTimerChanged) onTimerChanged(s);
  }
}

void Publisher::watch(Session& s) {
  if (!s.panel) return;
  vb::ChangeIndex& changes = s.panel->surface().changes();
  uint64_t id = s.id;
  changes.onFirstMark = [this, id] { m_marked.push_back(id); };
  if (!changes.empty()) m_marked.push_back(id);
}

// Only the panels that marked something since the last flush, and in each only the controls
// it marked, by their numbers; the delta's text is written as it goes.
void Publisher::flush(SessionMap& sessions) {
  if (m_marked.empty()) return;
  std::vector<uint64_t> marked;
  marked.swap(m_marked);
  std::string text;
  Outbox::Batch batch;
  for (uint64_t id : marked) {
    auto it = sessions.find(id);
    if (it == sessions.end() || !it->second->panel) continue;
    Session& s = *it->second;
    SessionScope scope(m_current, &s);
    const bool send = !s.connections.empty();
    bool timerChanged = false;
    text.assign(R"({"t":"delta","changes":{)");
    const size_t empty = text.size();
    s.panel->surface().takeChanges([&](vb::Control& c) {
      if (&c == s.timer) {
        timerChanged = true;
        return;
      }
      if (!send || c.TypeName() == "VWSLangSelect") return;
      json props = describe(c, true);
      if (props.empty()) return;
      if (text.size() > empty) text += ',';
      text += '"';
      if (c.number() != 0) text += c.key();  // the surface itself is ""
      text += "\":";
      text += dump(props);
    });
    if (timerChanged && onTimerChanged) onTimerChanged(s);
    const bool pending = s.panel->facts().changePending;
    const bool pendingChanged = send && pending != s.changePendingShown;
    if (text.size() == empty && !pendingChanged) continue;
    text += '}';
    if (pendingChanged) text += pending ? R"(,"changePending":true)" : R"(,"changePending":false)";
    s.changePendingShown = pending;
    text += '}';
    for (uint64_t c : s.connections) batch.emplace_back(c, text);
    s.lastSent = Session::Clock::now();
  }
  if (!batch.empty()) m_out.sendDeltas(std::move(batch));
  // Marks made while flushing (none are expected) wait for the next flush.
  if (m_marked.empty()) m_marked.swap(marked), m_marked.clear();
}

}  // namespace tavrel::host
