#include "host/session/Publisher.h"

#include <regex>

#include "host/core/ValueJson.h"
#include "platform/basic/JsonText.h"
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

namespace {

// The interned name of the text store's language now: what a control's texts are in.
const std::string* languageNow() { return &vb::Control::interned(textStore().language()); }

bool hidden(const vb::Control& c) { return c.TypeName() == "Timer" || c.TypeName() == "VWSLangSelect"; }

}  // namespace

void Publisher::shown(Session& s, const vb::Control& c) {
  auto n = static_cast<size_t>(c.number());
  if (c.number() < 0) return;
  if (s.shown.size() <= n) s.shown.resize(n + 1);
  s.shown[n] = StateRef(c.identity());
}

std::string Publisher::delta(Session& s, vb::Control& c, const std::string* lang) {
  auto n = static_cast<size_t>(c.number());
  const StatePool::Node* from = c.number() >= 0 && n < s.shown.size() ? s.shown[n].get() : nullptr;
  std::string text = m_texts.delta(c, from, lang);
  shown(s, c);
  return text;
}

// Written as text: the controls' parts come from the texts shared between the stations.
std::string Publisher::snapshot(Session& s, bool all) {
  if (all) s.changePendingShown = s.panel && s.panel->facts().changePending;
  const std::string* lang = languageNow();
  std::string text = R"({"t":"snapshot","session":)" + dump(sessionInfo(s)) + R"(,"surface":)";
  // A browser joining the others is sent it all, but the others still wait for the changes.
  if (all) s.shown.clear();
  if (s.panel) {
    vb::UserControl& surface = s.panel->surface();
    text += m_texts.object(surface, lang);
    if (all) shown(s, surface);
  } else {
    text += "{}";
  }
  text += R"(,"controls":[)";
  if (s.panel) {
    bool first = true;
    for (vb::Control* c : s.panel->surface().controls()) {
      c->share();
      if (all) shown(s, *c);
      if (hidden(*c)) continue;
      if (!first) text += ',';
      first = false;
      JsonText out(text);
      out.beginObject().key("id").string(c->key()).key("type").string(c->TypeName()).key("name").string(c->Name());
      out.key("index").integer(c->Index()).key("container");
      if (c->Container()) out.string(c->Container()->key());
      else out.null();
      out.key("props");
      text += m_texts.object(*c, lang);
      out.endObject();
    }
  }
  text += ']';
  // The error list of the whole host is the service stations' only; the others were told
  // of their own errors as they happened.
  json errors = json::array();
  const auto& reports = m_services.reports();
  if (s.level() >= 5)
    for (size_t i = reports.size() > 20 ? reports.size() - 20 : 0; i < reports.size(); ++i)
      errors.push_back({{"number", reports[i].number}, {"description", reports[i].description},
                        {"source", reports[i].source}, {"procedure", reports[i].procedure}});
  json boxes = json::array();
  for (const auto& b : s.boxes) {
    json box = {{"id", b.id}, {"text", s.level() >= 5 ? b.text : withoutPaths(b.text)}};
    if (!b.answers.empty()) box["answers"] = b.answers;
    boxes.push_back(std::move(box));
  }
  text += R"(,"errors":)" + dump(errors) + R"(,"boxes":)" + dump(boxes);
  if (s.level() >= 5) {
    json items = json::array();
    for (const auto& e : m_audit.recent()) items.push_back(e);
    text += R"(,"audit":)" + dump(items);
  }
  text += '}';
  return text;
}

void Publisher::sendSnapshot(Session& s, std::optional<uint64_t> only) {
  SessionScope scope(m_current, &s);
  std::string text = snapshot(s, !only);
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
    const std::string* lang = languageNow();
    bool timerChanged = false;
    text.assign(R"({"t":"delta","changes":{)");
    const size_t empty = text.size();
    s.panel->surface().takeChanges([&](vb::Control& c) {
      if (&c == s.timer) {
        timerChanged = true;
        return;
      }
      if (!send || hidden(c)) {
        // Nobody to send it to: its state is shared again all the same.
        c.share();
        return;
      }
      std::string props = delta(s, c, lang);
      if (props.size() <= 2) return;
      if (text.size() > empty) text += ',';
      text += '"';
      if (c.number() != 0) text += c.key();  // the surface itself is ""
      text += "\":";
      text += props;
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
  m_texts.endFlush();
  // Marks made while flushing (none are expected) wait for the next flush.
  if (m_marked.empty()) m_marked.swap(marked), m_marked.clear();
}

}  // namespace tavrel::host
