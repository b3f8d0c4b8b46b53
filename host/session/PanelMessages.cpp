// The panel's client messages. Each reaches a control only when the control takes input
// now (enabled and visible), so a browser can do nothing the panel's own screen would not.
#include <set>

#include "host/core/PanelView.h"
#include "host/session/Sessions.h"
#include "platform/companions/Companions.h"
#include "platform/runtime/VisiWin.h"

namespace tavrel::host {

namespace {

using json = nlohmann::json;

const std::vector<std::string> kKeypadKeys = {"0", "1", "2", "3", "4",     "5",     "6",    "7",
                                              "8", "9", ".", "+/-", "back", "clear", "enter", "close"};

void lang(MessageContext& m) {
  Session& s = m.session;
  std::string lang = textField(m.msg, "lang");
  auto langs = textStore().languages();
  if (std::find(langs.begin(), langs.end(), lang) == langs.end()) return m.drop("unknown language");
  bool rtlBefore = textStore().rightToLeft(s.lang);
  s.lang = lang;
  s.login->lang = lang;  // the browser's next tab starts in it
  textStore().setLanguage(lang);
  // The reading direction is read once, when the panel is built.
  if (rtlBefore != textStore().rightToLeft(lang)) m.sessions.buildPanel(s);
  m.sessions.publisher().sendSnapshot(s);
}

// A set-point's mouse down.
void click(MessageContext& m) {
  int i = intField(m.msg, "i");
  auto* c = findControl<VisiWinStudioLib::VWSVarIn>(*m.session.panel, "SollWert", i);
  if (!c || !c->acceptsInput()) return m.drop("set-point " + std::to_string(i) + " is locked or hidden");
  if (m.sessions.refuseEdit(m.session, (i - 1) / 6 + 1)) return;
  c->mouseDown(1, 0, 0, 0);
}

void zoneKey(MessageContext& m) {
  auto* c = findControl<VisiWinStudioLib::VWSKey>(*m.session.panel, "Key", intField(m.msg, "i"));
  if (!c || !c->acceptsInput()) return m.drop("zone key is disabled or hidden");
  c->click();
}

void knob(MessageContext& m) {
  std::string e = textField(m.msg, "e");
  auto* c = findControl<vb::Image>(*m.session.panel, "Knopf", intField(m.msg, "i"));
  if (!c || !c->acceptsInput()) return m.drop("knob is disabled or hidden");
  if (e == "down" && m.sessions.refuseEdit(m.session, intField(m.msg, "i"))) return;
  auto fx = static_cast<float>(numberField(m.msg, "x"));
  if (e == "down") c->mouseDown(1, 0, fx, 0);
  else if (e == "move") c->mouseMove(1, 0, fx, 0);
  else if (e == "up") c->mouseUp(1, 0, fx, 0);
  else m.drop("unknown knob event");
}

void footer(MessageContext& m) {
  int k = intField(m.msg, "k");
  auto* f = findControl<BrenloFußzeile::Fußzeile>(*m.session.panel, "Fußzeile");
  if (!f || !f->acceptsInput() || !f->Aktiv(k)) return m.drop("footer key " + std::to_string(k) + " is not enabled");
  if (k == 10 && m.sessions.refuseAccept(m.session)) return;
  // An accept that would overwrite someone else's change asks first; the box may have let
  // anything happen meanwhile, so the key is looked at again.
  if (k == 10) {
    if (!m.sessions.askBeforeOverwrite(m.session)) return;
    f = findControl<BrenloFußzeile::Fußzeile>(*m.session.panel, "Fußzeile");
    if (!f || !f->acceptsInput() || !f->Aktiv(k)) return m.drop("footer key 10 is no longer enabled");
  }
  const PanelFacts before = Sessions::facts(m.session);
  f->click(k);
  if (k == 11 && before.changePending) m.sessions.audit(&m.session, "discard", json::object());
  // A new page shows its own zones' live values in the same delta, not the old page's.
  if (m.session.panel && Sessions::facts(m.session).page != before.page) m.sessions.refreshNow(m.session);
  // The keys the host's own screens act on, after the panel had them (a key 11 that
  // discarded a change opens nothing).
  m.sessions.footerKey(m.session, k, before.changePending);
}

void keypad(MessageContext& m) {
  auto* mask = findControl<BrenloEingabemaske::Eingabemaske>(*m.session.panel, "Eingabemaske");
  if (!mask || !mask->Offen()) return m.drop("keypad input with no input mask open");
  mask->press(textField(m.msg, "k"));
}

void limits(MessageContext& m) {
  auto* e = findControl<BrenloIniEingabe::IniEingabe>(*m.session.panel, "IniEingabe");
  if (!e || !e->Offen()) return m.drop("limit entry input with no limit entry open");
  double lo = numberField(m.msg, "min"), hi = numberField(m.msg, "max");
  int level = intField(m.msg, "level");
  json before = {{"min", e->MinWert()}, {"max", e->MaxWert()}, {"level", e->Stufe()},
                 {"setPoint", e->Objekt() ? json(e->Objekt()->key()) : json(nullptr)}};
  const int page = Sessions::facts(m.session).page;
  bool ok = e->confirm(lo, hi, static_cast<int16_t>(level));
  if (!ok) return;
  json entry = {{"setPoint", before["setPoint"]},
                {"page", page},
                {"old", {{"min", before["min"]}, {"max", before["max"]}, {"level", before["level"]}}},
                {"new", {{"min", lo}, {"max", hi}, {"level", level}}}};
  // The trail records what the database took: a save it refused is a failure of its own.
  const PanelFacts::Save saved = Sessions::facts(m.session).lastSave;
  if (!saved.ok) {
    entry["reason"] = saved.reason;
    return m.sessions.audit(&m.session, "limits-failed", std::move(entry));
  }
  if (!saved.conflicts.empty()) entry["conflicts"] = saved.conflicts;
  m.sessions.audit(&m.session, "limits", std::move(entry));
}

// Abbrechen of the limit entry: closed with what it was opened with; nothing to audit.
void limitsCancel(MessageContext& m) {
  auto* e = findControl<BrenloIniEingabe::IniEingabe>(*m.session.panel, "IniEingabe");
  if (!e || !e->Offen()) return m.drop("limit entry input with no limit entry open");
  e->cancel();
}

}  // namespace

void addPanelMessages(Sessions& sessions) {
  using namespace checks;
  MessageTable& t = sessions.messages();
  // Every field a handler reads is checked for its type here first: a null, a number where
  // text belongs, an array or an object is dropped before any handler sees it.
  t.add("lang", {lang, {text("lang", "language expected")}});
  t.add("click", {click, {integer("i", 1, 36, "set-point index out of range")}});
  t.add("zoneKey", {zoneKey, {integer("i", 1, 6, "zone key index out of range")}});
  t.add("knob", {knob,
                 {integer("i", 1, 6, "knob index out of range"),
                  number("x", -40000, 40000, "knob position out of range"),
                  oneOf("e", {"down", "move", "up"}, "unknown knob event")}});
  t.add("footer", {footer, {integer("k", 1, 11, "footer key out of range")}});
  t.add("keypad", {keypad, {oneOf("k", kKeypadKeys, "unknown keypad key")}});
  t.add("limits", {limits,
                   {number("min", -1e9, 1e9, "malformed limits"), number("max", -1e9, 1e9, "malformed limits"),
                    integer("level", 0, 5, "malformed limits")}});
  t.add("limitsCancel", {limitsCancel, {}});
  // "Still here": a touch on the idle countdown counts as operator input and nothing else;
  // with no countdown showing it is refused, so a script cannot keep a login alive with it.
  MessageRule awake;
  awake.handle = [](MessageContext& m) {
    if (!m.session.login->idleWarned) m.drop("'awake' with no idle countdown showing");
  };
  awake.needsPanel = false;
  awake.heldBehindBox = false;
  t.add("awake", std::move(awake));
  // The answer to a box must pass the box's own wait, so it is never held behind it. The
  // operator's answer to an open box is input like any other.
  MessageRule ok;
  ok.handle = [](MessageContext& m) {
    int answer = m.msg.contains("answer") ? intField(m.msg, "answer") : 0;
    if (!m.sessions.replyBox(m.session.id, m.msg["id"].get<uint64_t>(), answer))
      m.drop("reply to a message box that is not open, or no such answer");
  };
  // A question's answer by its index; an OK alone answers 0.
  ok.checks = {unsignedId("id", "message box answer without an id"),
               [](const Session&, const json& msg) -> std::optional<std::string> {
                 auto it = msg.find("answer");
                 if (it == msg.end()) return std::nullopt;
                 if (!it->is_number_integer() || it->get<long long>() < 0 || it->get<long long>() > 9)
                   return "message box answer out of range";
                 return std::nullopt;
               }};
  ok.heldBehindBox = false;
  ok.needsPanel = false;
  t.add("msgboxOk", std::move(ok));
  // A keep-alive: no handler, the network side drops it at once.
  MessageRule ping;
  ping.heldBehindBox = false;
  ping.needsPanel = false;
  ping.operatorInput = false;
  t.add("ping", std::move(ping));
}

}  // namespace tavrel::host
