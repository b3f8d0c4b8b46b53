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
  static const Outbox::Text text = std::make_shared<const std::string>(dump({{"t", "hb"}}));
  auto now = Session::Clock::now();
  // No tab falls quiet before the one sent to longest ago at the last look does (a tab
  // connected since got its snapshot after that look).
  if (now < m_nextBeats) return;
  auto quiet = now - quietFor;
  auto earliest = now;
  Outbox::Batch batch;
  for (auto& [id, s] : sessions) {
    if (s->connections.empty()) continue;
    if (s->lastSent > quiet) {
      earliest = std::min(earliest, s->lastSent);
      continue;
    }
    for (uint64_t c : s->connections) batch.emplace_back(c, text);
    s->lastSent = now;
  }
  m_nextBeats = earliest + quietFor;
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

// Type names are interned: the same name is the same string.
bool hidden(const vb::Control& c) {
  static const std::string* const timer = &vb::Control::interned("Timer");
  static const std::string* const languages = &vb::Control::interned("VWSLangSelect");
  const std::string* type = &c.TypeName();
  return type == timer || type == languages;
}

}  // namespace

void Publisher::shown(Session& s, const vb::Control& c) {
  auto n = static_cast<size_t>(c.number());
  if (c.number() < 0) return;
  if (s.shown.size() <= n) s.shown.resize(n + 1);
  s.shown[n] = StateRef(c.identity());
}

const StatePool::Node* Publisher::shownOf(const Session& s, const vb::Control& c) {
  auto n = static_cast<size_t>(c.number());
  return c.number() >= 0 && n < s.shown.size() ? s.shown[n].get() : nullptr;
}

std::string Publisher::delta(Session& s, vb::Control& c, const std::string* lang, bool* own) {
  std::string text = m_texts.delta(c, shownOf(s, c), lang, own);
  shown(s, c);
  return text;
}

size_t Publisher::MessageKey::Hash::operator()(const MessageKey& k) const {
  size_t h = std::hash<const void*>{}(k.lang) * 31 + static_cast<size_t>(k.pending + 2);
  for (const Part& p : k.parts) {
    h = h * 31 + p.number;
    h = h * 31 + std::hash<const void*>{}(p.from);
    h = h * 31 + std::hash<const void*>{}(p.to);
  }
  return h;
}

// What a panel's marked controls would send, as (control, state its browsers have, state it
// shows now); false when some control's delta can only be made from its own marks. Panels in
// the same state whose browsers were sent the same get the same key, and so one message.
bool Publisher::messageKey(Session& s, const std::string* lang, MessageKey& key) {
  key.lang = lang;
  key.parts.clear();
  vb::UserControl& surface = s.panel->surface();
  for (uint16_t n : surface.changes().numbers()) {
    vb::Control* c = surface.byNumber(n);
    if (!c || c == s.timer || hidden(*c)) continue;
    c->share();
    const StatePool::Node* to = c->identity();
    const StatePool::Node* from = shownOf(s, *c);
    if (to && to == from) continue;
    if (!to || !from) return false;
    key.parts.push_back({n, from, to});
  }
  return true;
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
// it marked, by their numbers. A message is written once per distinct key (what the browsers
// have, what the panel shows now) and its one text shared by every station it goes to.
void Publisher::flush(Registry& sessions) {
  if (m_marked.empty()) return;
  std::vector<uint64_t> marked;
  marked.swap(m_marked);
  std::string text;
  Outbox::Batch batch;
  MessageKey key;
  for (uint64_t id : marked) {
    Session* found = sessions.byId(id);  // by the hash index: the tree's walk missed the cache at each step
    if (!found || !found->panel) continue;
    Session& s = *found;
    SessionScope scope(m_current, &s);
    const bool send = !s.connections.empty();
    const std::string* lang = languageNow();
    const bool pending = s.panel->facts().changePending;
    const bool pendingChanged = send && pending != s.changePendingShown;
    bool shareable = send && messageKey(s, lang, key);
    key.pending = pendingChanged ? (pending ? 1 : 0) : -1;
    Outbox::Text message;
    if (shareable)
      if (auto found = m_messages.find(key); found != m_messages.end()) message = found->second;
    bool timerChanged = false;
    text.assign(R"({"t":"delta","changes":{)");
    const size_t empty = text.size();
    bool any = message && message->size() > 0;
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
      if (message) {
        // The message is made: its browsers are now sent what the control shows.
        c.share();
        shown(s, c);
        return;
      }
      bool own = false;
      std::string props = delta(s, c, lang, &own);
      shareable = shareable && !own;
      if (props.size() <= 2) return;
      if (text.size() > empty) text += ',';
      text += '"';
      if (c.number() != 0) text += c.key();  // the surface itself is ""
      text += "\":";
      text += props;
    });
    if (timerChanged && onTimerChanged) onTimerChanged(s);
    s.changePendingShown = pending;
    if (!message) {
      any = text.size() > empty || pendingChanged;
      if (any) {
        text += '}';
        if (pendingChanged) text += pending ? R"(,"changePending":true)" : R"(,"changePending":false)";
        text += '}';
        message = std::make_shared<const std::string>(text);
      } else if (shareable) {
        message = std::make_shared<const std::string>();  // nothing to send, as for the others alike
      }
      if (shareable) m_messages.emplace(key, message);
    }
    if (!any) continue;
    for (uint64_t c : s.connections) batch.emplace_back(c, message);
    s.lastSent = Session::Clock::now();
  }
  if (!batch.empty()) m_out.sendDeltas(std::move(batch));
  m_messages.clear();
  m_texts.endFlush();
  // Marks made while flushing (none are expected) wait for the next flush.
  if (m_marked.empty()) m_marked.swap(marked), m_marked.clear();
}

}  // namespace tavrel::host
