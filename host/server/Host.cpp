#include "host/server/Host.h"

#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <regex>

#include "host/core/PanelView.h"
#include "host/core/ValueJson.h"
#include "host/server/WebFiles.h"
#include "platform/companions/Companions.h"
#include "platform/runtime/VisiWin.h"

extern char** environ;

namespace tavrel::host {

namespace {

using json = nlohmann::json;

constexpr auto kAnonymousLinger = std::chrono::minutes(2);  // unconnected session without a user
constexpr auto kPumpInterval = std::chrono::milliseconds(20);
constexpr auto kSimPeriod = std::chrono::milliseconds(500);

const char* const kLevelVar = "Ch-1.intern<.passwort>";
const char* const kArabicVar = "Ch-1.param_client<.arabisch>";

// The keys of the input mask's keypad.
bool keypadKey(const std::string& k) {
  static const std::set<std::string> keys = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9",
                                             ".", "+/-", "back", "clear", "enter", "close"};
  return keys.count(k) != 0;
}

bool intIn(const json& j, const char* field, int lo, int hi, int& out) {
  auto it = j.find(field);
  if (it == j.end() || !it->is_number_integer()) return false;
  auto v = it->get<long long>();
  if (v < lo || v > hi) return false;
  out = static_cast<int>(v);
  return true;
}

bool finiteIn(const json& j, const char* field, double lo, double hi, double& out) {
  auto it = j.find(field);
  if (it == j.end() || !it->is_number()) return false;
  double v = it->get<double>();
  if (!std::isfinite(v) || v < lo || v > hi) return false;
  out = v;
  return true;
}

HttpResponse makeJson(int status, const json& body) {
  HttpResponse r;
  r.status = status;
  r.contentType = "application/json";
  r.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return r;
}

HttpResponse makeText(int status, const std::string& text) {
  HttpResponse r;
  r.status = status;
  r.body = text + "\n";
  return r;
}

std::string dumpJson(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// "Ch1.<BEZ>_T_heizung<.m<BEZ>_heiz_s_<n>>" -> designation and zone.
bool setPointVariable(const std::string& name, std::string& machine, int& zone) {
  static const std::regex re(R"(^Ch1\.(.+)_T_heizung<\.m(.+)_heiz_s_(\d+)>$)");
  std::smatch m;
  if (!std::regex_match(name, m, re) || m[1] != m[2]) return false;
  machine = m[1];
  zone = std::stoi(m[3]);
  return true;
}

}  // namespace

// The panel's message box: shown as a modal dialog in the session's browsers; a nested
// loop keeps timers and other sessions running and this panel's input queued until OK.
class Host::Box : public MessageBox {
 public:
  explicit Box(Host& host) : m_host(host) {}
  void show(const std::string& text) override { m_host.showBox(text); }

 private:
  Host& m_host;
};

Host::Scope::Scope(Host& host, Session* s) : m_host(host), m_saved(host.m_current) { host.enter(s); }
Host::Scope::~Scope() { m_host.enter(m_saved); }

void Host::enter(Session* s) {
  m_current = s;
  m_services.image().setLocalScope(s ? &s->local : nullptr);
  if (s && !s->lang.empty()) textStore().setLanguage(s->lang);
}

Host::Host(const HostOptions& options)
    : m_options(options),
      m_services(options),
      m_users(m_services.tree().resolve("Host\\users.json")),
      m_net(*this) {
  auto& tree = m_services.tree();
  m_module = std::make_unique<ComponentModule>(options.module);
  if (options.simulate)
    m_sim = std::make_unique<sim::Simulator>(m_services.image(), sim::configuredMachines(m_services.image()),
                                             options.seed);
  m_audit = std::make_unique<AuditLog>(tree.resolve("Host\\audit.log"));
  m_secret = installationSecret(tree.resolve("Host\\secret"));
  m_webRoot = options.web;

  setMessageBox(std::make_shared<Box>(*this));
  // The simulated machine writes every zone twice a second: a host that runs for weeks keeps
  // no write history, it only forwards each write.
  m_services.keepWrites(false);
  m_services.onWrite = [this](const WriteRecord& w) { onVariableWrite(w.var, w.value); };
  m_services.onReport = [this](const ReportRecord& r) {
    broadcast({{"t", "error"},
               {"item",
                {{"time", isoTimeNow()}, {"number", r.number}, {"description", r.description},
                 {"source", r.source}, {"procedure", r.procedure}}}});
  };
  for (const auto& [name, value] : m_services.image().variables())
    if (name.find("_heiz_s_") != std::string::npos) m_setPoints[name] = value;

  m_users.load();
  if (m_users.users().empty()) {
    std::string password = randomPassword();
    m_users.add("service", 5, password);
    std::printf(
        "tavrel-host: created the service user 'service' (access level 5) with the password\n\n"
        "    %s\n\n"
        "It is shown only this once. Manage users with: tavrel-host users add|remove|list\n",
        password.c_str());
    std::fflush(stdout);
    m_audit->record("user-created", {{"user", "service"}, {"level", 5}, {"by", "first start"}});
  }
}

Host::~Host() {
  m_net.stop();
  {
    std::lock_guard lock(m_verifyMutex);
    m_verifyStop = true;
  }
  m_verifyWake.notify_all();
  if (m_verifier.joinable()) m_verifier.join();
  for (auto& [id, s] : m_sessions) dropPanel(*s);
  m_sessions.clear();
  enter(nullptr);
  m_services.onWrite = nullptr;
  m_services.onReport = nullptr;
}

int Host::run() {
  std::string error;
  if (!m_net.start(m_options.bind, m_options.port, error)) {
    std::fprintf(stderr, "tavrel-host: %s\n", error.c_str());
    return 1;
  }
  m_port = m_net.port();
  bool v6 = m_options.bind.find(':') != std::string::npos;
  std::printf("tavrel-host: serving the panel at http://%s:%d/\n",
              (v6 ? "[" + m_options.bind + "]" : m_options.bind).c_str(), m_port);
  std::fflush(stdout);

  m_verifier = std::thread([this] {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(m_verifyMutex);
        m_verifyWake.wait(lock, [&] { return m_verifyStop || !m_verifyJobs.empty(); });
        if (m_verifyStop) return;
        job = std::move(m_verifyJobs.front());
        m_verifyJobs.pop_front();
      }
      job();
    }
  });
  m_loop.afterEach([this] { flush(); });
  if (m_sim) {
    m_loop.addTimer(kSimPeriod, [this] {
      Scope scope(*this, nullptr);
      m_sim->advance(kSimPeriod.count());
    });
  }
  m_loop.addTimer(std::chrono::milliseconds(500), [this] { heartbeat(); });
  m_loop.run();
  return 0;
}

// --- tokens and cookies ------------------------------------------------------------------------

std::string Host::makeToken() {
  std::string id = randomHex(16);
  unsigned char mac[crypto_auth_BYTES];
  unsigned char key[crypto_auth_KEYBYTES] = {};
  crypto_generichash(key, sizeof key, reinterpret_cast<const unsigned char*>(m_secret.data()), m_secret.size(),
                     nullptr, 0);
  crypto_auth(mac, reinterpret_cast<const unsigned char*>(id.data()), id.size(), key);
  char hex[crypto_auth_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, mac, sizeof mac);
  return id + "." + hex;
}

// A token this installation made: checked by its MAC before any table is consulted.
bool Host::validToken(const std::string& token) const {
  auto dot = token.find('.');
  if (dot != 32 || token.size() != 32 + 1 + crypto_auth_BYTES * 2) return false;
  unsigned char mac[crypto_auth_BYTES];
  if (sodium_hex2bin(mac, sizeof mac, token.data() + dot + 1, token.size() - dot - 1, nullptr, nullptr, nullptr) != 0)
    return false;
  unsigned char key[crypto_auth_KEYBYTES] = {};
  crypto_generichash(key, sizeof key, reinterpret_cast<const unsigned char*>(m_secret.data()), m_secret.size(),
                     nullptr, 0);
  return crypto_auth_verify(mac, reinterpret_cast<const unsigned char*>(token.data()), dot, key) == 0;
}

std::string Host::cookieHeader(const std::string& token) const {
  return std::string(kCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict";
}

// --- sessions --------------------------------------------------------------------------------

Host::Session* Host::sessionByToken(const std::string& token) {
  if (!validToken(token)) return nullptr;
  for (auto& [id, s] : m_sessions)
    if (s->token == token) return s.get();
  return nullptr;
}

Host::Session* Host::sessionById(uint64_t id) {
  auto it = m_sessions.find(id);
  return it == m_sessions.end() ? nullptr : it->second.get();
}

Host::Session& Host::createSession() {
  if (m_sessions.size() >= kMaxSessions) {
    // Make room: the longest unseen session without a connection or an open box goes.
    Session* oldest = nullptr;
    for (auto& [id, s] : m_sessions)
      if (s->connections.empty() && s->boxes.empty() && (!oldest || s->lastSeen < oldest->lastSeen)) oldest = s.get();
    if (oldest) destroySession(oldest->id);
  }
  auto s = std::make_unique<Session>();
  s->id = m_nextSession++;
  s->lang = textStore().language();
  Session& ref = *s;
  m_sessions[s->id] = std::move(s);
  rotateToken(ref);
  return ref;
}

void Host::rotateToken(Session& s) {
  std::string token = makeToken();
  std::lock_guard lock(m_netMutex);
  if (!s.token.empty()) m_tokens.erase(s.token);
  s.token = token;
  m_tokens[token] = s.id;
}

void Host::destroySession(uint64_t id) {
  Session* s = sessionById(id);
  if (!s || !s->boxes.empty() || s->dispatching) return;
  for (uint64_t c : s->connections) {
    m_connections.erase(c);
    m_net.close(c);
  }
  dropPanel(*s);
  {
    std::lock_guard lock(m_netMutex);
    m_tokens.erase(s->token);
    for (uint64_t c : s->connections) m_connSession.erase(c);
  }
  m_sessions.erase(id);
}

void Host::dropPanel(Session& s) {
  if (s.pump) m_loop.removeTimer(s.pump), s.pump = 0;
  if (!s.panel) return;
  Scope scope(*this, &s);
  s.timer = nullptr;
  s.panel->UserControl_Terminate();
  s.panel.reset();
}

// A new panel for the session (at login, logout, idle timeout and language direction change):
// the panel reads the access level and the reading direction only when it is built.
void Host::buildPanel(Session& s) {
  dropPanel(s);
  s.local = ProcessImage();
  for (const auto& [name, value] : m_services.image().variables())
    if (ProcessImage::isClientLocal(name)) s.local.declare(name, value);
  s.local.declare(kLevelVar, Variant(static_cast<int16_t>(s.level)));
  s.local.declare(kArabicVar, Variant(textStore().rightToLeft(s.lang)));

  Scope scope(*this, &s);
  s.dispatching = true;
  try {
    s.panel = m_module->create();
    s.panel->UserControl_Initialize();
    s.panel->UserControl_Show();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavrel-host: session %llu: the panel failed to start: %s\n",
                 static_cast<unsigned long long>(s.id), e.what());
  }
  s.dispatching = false;
  s.timer = s.panel ? findControl<vb::Timer>(*s.panel, "Timer") : nullptr;
  s.timerWasEnabled = false;
  uint64_t id = s.id;
  s.pump = m_loop.addTimer(kPumpInterval, [this, id] {
    if (Session* x = sessionById(id)) pumpTimer(*x);
  });
}

// The panel's own timer: fires every Interval ms while it is enabled, counted from enabling.
void Host::pumpTimer(Session& s) {
  if (!s.timer || !s.panel) return;
  auto now = Clock::now();
  bool enabled = s.timer->Enabled() && s.timer->Interval() > 0;
  if (!enabled) {
    s.timerWasEnabled = false;
    return;
  }
  auto interval = std::chrono::milliseconds(s.timer->Interval());
  if (!s.timerWasEnabled) {
    s.timerWasEnabled = true;
    s.timerNext = now + interval;
    return;
  }
  if (now < s.timerNext) return;
  s.timerNext += interval;
  if (s.timerNext < now) s.timerNext = now + interval;
  Scope scope(*this, &s);
  s.timer->fire();
}

// --- connections --------------------------------------------------------------------------

void Host::attach(uint64_t connection, uint64_t sessionId) {
  Session* s = sessionById(sessionId);
  if (!s) {
    m_net.send(connection, dumpJson({{"t", "nosession"}}));
    m_net.close(connection);
    return;
  }
  s->connections.insert(connection);
  m_connections[connection] = sessionId;
  s->lastSeen = Clock::now();
  if (!s->panel) buildPanel(*s);
  sendSnapshot(*s, connection);
}

void Host::detach(uint64_t connection) {
  auto it = m_connections.find(connection);
  if (it == m_connections.end()) return;
  if (Session* s = sessionById(it->second)) {
    s->connections.erase(connection);
    s->lastSeen = Clock::now();
  }
  m_connections.erase(it);
}

// --- sending ---------------------------------------------------------------------------------

void Host::sendTo(Session& s, const json& msg) {
  if (s.connections.empty()) return;
  std::string text = dumpJson(msg);
  for (uint64_t c : s.connections) m_net.send(c, text);
}

void Host::broadcast(const json& msg) {
  std::string text = dumpJson(msg);
  for (auto& [id, s] : m_sessions)
    for (uint64_t c : s->connections) m_net.send(c, text);
}

json Host::sessionInfo(const Session& s) const {
  json langs = json::array();
  for (const auto& l : textStore().languages())
    langs.push_back({{"code", l}, {"name", textStore().displayName(l)}, {"rtl", textStore().rightToLeft(l)}});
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
  return {{"user", s.user},  {"level", s.level},         {"lang", s.lang},
          {"rtl", textStore().rightToLeft(s.lang)}, {"languages", langs}, {"designation", designation},
          {"service", s.level >= 5}, {"idleMinutes", m_options.idleMinutes}};
}

json Host::footerKeys(const vb::Control& control) const {
  json keys = json::array();
  auto* footer = dynamic_cast<const BrenloFußzeile::Fußzeile*>(&control);
  if (!footer) return keys;
  for (int k = 1; k <= BrenloFußzeile::Fußzeile::Tasten; ++k) {
    int16_t n = footer->TextNummer(k);
    std::string caption;
    if (n != 0) caption = textStore().lookup("Standard." + std::to_string(n)).value_or("");
    keys.push_back({{"aktiv", footer->Aktiv(k)},
                    {"farbe", footer->Farbe(k)},
                    {"grafik", footer->Grafik(k)},
                    {"textNummer", n},
                    {"caption", caption}});
  }
  return keys;
}

// A control's properties for the client; with onlyChanged the ones marked since the last flush.
json Host::describe(const vb::Control& c, bool onlyChanged) const {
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

json Host::snapshot(Session& s) {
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
  json errors = json::array();
  const auto& reports = m_services.reports();
  for (size_t i = reports.size() > 20 ? reports.size() - 20 : 0; i < reports.size(); ++i)
    errors.push_back({{"number", reports[i].number}, {"description", reports[i].description},
                      {"source", reports[i].source}, {"procedure", reports[i].procedure}});
  json boxes = json::array();
  for (const auto& b : s.boxes) boxes.push_back({{"id", b.id}, {"text", b.text}});
  json msg = {{"t", "snapshot"},
              {"session", sessionInfo(s)},
              {"surface", s.panel ? describe(s.panel->surface(), false) : json::object()},
              {"controls", controls},
              {"errors", errors},
              {"boxes", boxes}};
  if (s.level >= 5) {
    json items = json::array();
    for (const auto& e : m_audit->recent()) items.push_back(e);
    msg["audit"] = items;
  }
  return msg;
}

void Host::sendSnapshot(Session& s, std::optional<uint64_t> only) {
  Scope scope(*this, &s);
  std::string text = dumpJson(snapshot(s));
  if (only) {
    m_net.send(*only, text);
  } else {
    for (uint64_t c : s.connections) m_net.send(c, text);
  }
}

// After every message: each session's panel sends what changed, then forgets the marks.
void Host::flush() {
  for (auto& [id, sp] : m_sessions) {
    Session& s = *sp;
    if (!s.panel) continue;
    Scope scope(*this, &s);
    json changes = json::object();
    auto collect = [&](vb::Control& c, const std::string& key) {
      if (!c.anyChanged()) return;
      if (!s.connections.empty()) {
        json props = describe(c, true);
        if (!props.empty()) changes[key] = std::move(props);
      }
      c.clearChanged();
    };
    collect(s.panel->surface(), "");
    for (vb::Control* c : s.panel->surface().controls()) collect(*c, c->key());
    if (!changes.empty()) sendTo(s, {{"t", "delta"}, {"changes", changes}});
  }
}

// --- message boxes ---------------------------------------------------------------------------

void Host::showBox(const std::string& text) {
  Session* s = m_current;
  if (!s) {
    std::fprintf(stderr, "tavrel-host: message outside any session: %s\n", text.c_str());
    return;
  }
  uint64_t boxId = m_nextBox++;
  uint64_t sessionId = s->id;
  s->boxes.push_back({boxId, text});
  flush();  // the panel's state up to the box, then the box
  sendTo(*s, {{"t", "msgbox"}, {"id", boxId}, {"text", text}});
  Session* saved = m_current;
  m_loop.runNested(
      [&] {
        Session* x = sessionById(sessionId);
        return !x || x->repliedBoxes.count(boxId) != 0;
      },
      sessionId);
  if (Session* x = sessionById(sessionId)) {
    x->repliedBoxes.erase(boxId);
    std::erase_if(x->boxes, [&](const PendingBox& b) { return b.id == boxId; });
    sendTo(*x, {{"t", "msgboxClosed"}, {"id", boxId}});
  }
  enter(saved);  // the nested loop ran other sessions
}

void Host::replyBox(uint64_t sessionId, uint64_t boxId) {
  Session* s = sessionById(sessionId);
  if (!s) return;
  bool open = std::any_of(s->boxes.begin(), s->boxes.end(), [&](const PendingBox& b) { return b.id == boxId; });
  if (!open) return dropped(s, "reply to a message box that is not open");
  s->repliedBoxes.insert(boxId);
}

// --- input -------------------------------------------------------------------------------------

void Host::dropped(const Session* s, const std::string& why) {
  std::fprintf(stderr, "tavrel-host: session %llu: dropped input: %s\n",
               static_cast<unsigned long long>(s ? s->id : 0), why.c_str());
}

void Host::handleInput(uint64_t sessionId, json msg) {
  Session* s = sessionById(sessionId);
  if (!s || !s->panel) return;
  const std::string type = msg.value("t", "");
  Scope scope(*this, s);
  s->lastInput = Clock::now();
  s->dispatching = true;
  struct Done {
    Session* s;
    ~Done() { s->dispatching = false; }
  } done{s};
  HostedControl& panel = *s->panel;

  if (type == "lang") {
    std::string lang = msg.value("lang", "");
    auto langs = textStore().languages();
    if (std::find(langs.begin(), langs.end(), lang) == langs.end()) return dropped(s, "unknown language");
    bool rtlBefore = textStore().rightToLeft(s->lang);
    s->lang = lang;
    textStore().setLanguage(lang);
    // The reading direction is read once, when the panel is built.
    if (rtlBefore != textStore().rightToLeft(lang)) {
      s->dispatching = false;
      buildPanel(*s);
    }
    sendSnapshot(*s);
    return;
  }
  if (type == "click") {  // a set-point's mouse down
    int i = 0;
    if (!intIn(msg, "i", 1, 36, i)) return dropped(s, "set-point index out of range");
    auto* c = findControl<VisiWinStudioLib::VWSVarIn>(panel, "SollWert", i);
    if (!c || !c->acceptsInput()) return dropped(s, "set-point " + std::to_string(i) + " is locked or hidden");
    c->mouseDown(1, 0, 0, 0);
    return;
  }
  if (type == "zoneKey") {
    int i = 0;
    if (!intIn(msg, "i", 1, 6, i)) return dropped(s, "zone key index out of range");
    auto* c = findControl<VisiWinStudioLib::VWSKey>(panel, "Key", i);
    if (!c || !c->acceptsInput()) return dropped(s, "zone key is disabled or hidden");
    c->click();
    return;
  }
  if (type == "knob") {
    int i = 0;
    double x = 0;
    std::string e = msg.value("e", "");
    if (!intIn(msg, "i", 1, 6, i)) return dropped(s, "knob index out of range");
    if (!finiteIn(msg, "x", -40000, 40000, x)) return dropped(s, "knob position out of range");
    auto* c = findControl<vb::Image>(panel, "Knopf", i);
    if (!c || !c->acceptsInput()) return dropped(s, "knob is disabled or hidden");
    auto fx = static_cast<float>(x);
    if (e == "down") c->mouseDown(1, 0, fx, 0);
    else if (e == "move") c->mouseMove(1, 0, fx, 0);
    else if (e == "up") c->mouseUp(1, 0, fx, 0);
    else dropped(s, "unknown knob event");
    return;
  }
  if (type == "footer") {
    int k = 0;
    if (!intIn(msg, "k", 1, 11, k)) return dropped(s, "footer key out of range");
    auto* f = findControl<BrenloFußzeile::Fußzeile>(panel, "Fußzeile");
    if (!f || !f->acceptsInput() || !f->Aktiv(k)) return dropped(s, "footer key " + std::to_string(k) + " is not enabled");
    bool discard = false;
    if (k == 11) {
      auto state = panelState(*s);
      discard = state.value("AenderungAktiv", false) || state.value("WerteGeaendert", false);
    }
    f->click(k);
    if (discard) audit(s, "discard", json::object());
    return;
  }
  if (type == "keypad") {
    std::string key = msg.value("k", "");
    auto* m = findControl<BrenloEingabemaske::Eingabemaske>(panel, "Eingabemaske");
    if (!m || !m->Offen()) return dropped(s, "keypad input with no input mask open");
    if (!keypadKey(key)) return dropped(s, "unknown keypad key");
    m->press(key);
    return;
  }
  if (type == "limits") {
    auto* e = findControl<BrenloIniEingabe::IniEingabe>(panel, "IniEingabe");
    if (!e || !e->Offen()) return dropped(s, "limit entry input with no limit entry open");
    double lo = 0, hi = 0;
    int level = 0;
    if (!finiteIn(msg, "min", -1e9, 1e9, lo) || !finiteIn(msg, "max", -1e9, 1e9, hi) ||
        !intIn(msg, "level", 0, 5, level))
      return dropped(s, "malformed limits");
    json before = {{"min", e->MinWert()}, {"max", e->MaxWert()}, {"level", e->Stufe()},
                   {"setPoint", e->Objekt() ? json(e->Objekt()->key()) : json(nullptr)}};
    auto state = panelState(*s);
    bool ok = e->confirm(lo, hi, static_cast<int16_t>(level));
    if (ok)
      audit(s, "limits", {{"setPoint", before["setPoint"]},
                          {"page", state.value("Seite", json(nullptr))},
                          {"old", {{"min", before["min"]}, {"max", before["max"]}, {"level", before["level"]}}},
                          {"new", {{"min", lo}, {"max", hi}, {"level", level}}}});
    return;
  }
  dropped(s, "unknown message type '" + type + "'");
}

json Host::panelState(Session& s) const {
  if (!s.panel) return json::object();
  auto state = json::parse(s.panel->stateJson(), nullptr, false);
  if (state.is_discarded() || !state.is_object()) return json::object();
  return state.value("panel", json::object());
}

// --- audit -------------------------------------------------------------------------------------

void Host::audit(Session* s, const std::string& event, json entry) {
  if (s) {
    entry["user"] = s->user;
    entry["session"] = s->id;
  }
  json line = m_audit->record(event, std::move(entry));
  for (auto& [id, x] : m_sessions)
    if (x->level >= 5) sendTo(*x, {{"t", "audit"}, {"item", line}});
}

void Host::onVariableWrite(const std::string& name, const Variant& value) {
  std::string machine;
  int zone = 0;
  if (!setPointVariable(name, machine, zone)) return;
  Variant old = m_setPoints.count(name) ? m_setPoints[name] : Variant::null();
  m_setPoints[name] = value;
  if (old == value) return;  // rewritten unchanged with the rest of the page
  audit(m_current, "set-points", {{"machine", machine}, {"zone", zone}, {"old", toJson(old)}, {"new", toJson(value)}});
}

// --- periodic ----------------------------------------------------------------------------------

void Host::heartbeat() {
  auto now = Clock::now();
  broadcast({{"t", "hb"}});
  std::vector<uint64_t> expired;
  auto idle = std::chrono::minutes(m_options.idleMinutes);
  for (auto& [id, s] : m_sessions) {
    if (!s->connections.empty()) s->lastSeen = now;
    if (!s->boxes.empty() || s->dispatching || s->loginBusy) continue;
    if (!s->user.empty() && now - s->lastInput > idle) {
      audit(s.get(), "logout", {{"reason", "idle"}});
      s->user.clear();
      s->level = 0;
      rotateToken(*s);
      if (s->panel) buildPanel(*s);
      sendTo(*s, {{"t", "loggedOut"}, {"reason", "idle"}});
      sendSnapshot(*s);
      continue;
    }
    if (s->connections.empty() && now - s->lastSeen > (s->user.empty() ? kAnonymousLinger : idle))
      expired.push_back(id);
  }
  for (uint64_t id : expired) destroySession(id);
}

// --- login -------------------------------------------------------------------------------------

void Host::handleLogin(const std::string& token, const std::string& body, HttpReply reply) {
  Session* s = sessionByToken(token);
  if (!s) return reply(makeJson(401, {{"error", "no session"}}));
  auto j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("name") || !j["name"].is_string() ||
      !j.contains("password") || !j["password"].is_string())
    return reply(makeJson(400, {{"error", "name and password expected"}}));
  if (s->loginBusy) return reply(makeJson(429, {{"error", "a login is already being checked"}}));
  std::string name = j["name"], password = j["password"];
  s->loginBusy = true;
  std::optional<User> user = m_users.find(name);
  uint64_t id = s->id;
  {
    std::lock_guard lock(m_verifyMutex);
    if (m_verifyJobs.size() >= kMaxPendingLogins) {
      s->loginBusy = false;
      return reply(makeJson(429, {{"error", "too many logins at once"}}));
    }
    m_verifyJobs.push_back([this, id, user, password, reply] {
      // Unknown users cost the same as a wrong password.
      static const User probe{"", 0, UserStore::hash(randomPassword())};
      bool ok = UserStore::verify(user ? *user : probe, password) && user.has_value();
      m_loop.post([this, id, user, ok, reply] { finishLogin(id, user, ok, reply); }, id);
    });
  }
  m_verifyWake.notify_one();
}

void Host::finishLogin(uint64_t sessionId, const std::optional<User>& user, bool ok, HttpReply reply) {
  Session* s = sessionById(sessionId);
  if (!s) return reply(makeJson(401, {{"error", "no session"}}));
  s->loginBusy = false;
  if (!ok) {
    audit(s, "login-failed", {{"name", user ? user->name : std::string("?")}});
    // The refusal comes a second late, which slows guessing without holding anything up.
    auto timer = std::make_shared<int>(0);
    *timer = m_loop.addTimer(std::chrono::seconds(1), [this, timer, reply] {
      m_loop.removeTimer(*timer);
      reply(makeJson(403, {{"error", "wrong name or password"}}));
    });
    return;
  }
  if (!s->user.empty()) audit(s, "logout", {{"reason", "login of another user"}});
  s->user = user->name;
  s->level = user->level;
  s->lastInput = Clock::now();
  rotateToken(*s);  // a new cookie for the new rights
  audit(s, "login", {{"level", s->level}});
  buildPanel(*s);
  sendSnapshot(*s);
  HttpResponse r = makeJson(200, sessionInfo(*s));
  r.headers.push_back({"Set-Cookie", cookieHeader(s->token)});
  reply(std::move(r));
}

void Host::handleLogout(const std::string& token, HttpReply reply) {
  Session* s = sessionByToken(token);
  if (!s) return reply(makeJson(401, {{"error", "no session"}}));
  if (!s->user.empty()) audit(s, "logout", {{"reason", "operator"}});
  s->user.clear();
  s->level = 0;
  rotateToken(*s);
  buildPanel(*s);
  sendSnapshot(*s);
  HttpResponse r = makeJson(200, sessionInfo(*s));
  r.headers.push_back({"Set-Cookie", cookieHeader(s->token)});
  reply(std::move(r));
}

// WMF pictures reach browsers as SVG, converted once by libwmf's wmf2svg (run without a shell).
std::optional<std::string> Host::wmfAsSvg(const std::string& path) {
  std::error_code ec;
  auto stamp = std::filesystem::last_write_time(path, ec);
  auto cached = m_svgCache.find(path);
  if (cached != m_svgCache.end() && cached->second.first == stamp) return cached->second.second;
  std::string out = (std::filesystem::temp_directory_path(ec) / ("tavrel-wmf-" + randomHex(8) + ".svg")).string();
  const char* argv[] = {"wmf2svg", "-o", out.c_str(), path.c_str(), nullptr};
  pid_t pid = 0;
  std::optional<std::string> svg;
  if (posix_spawnp(&pid, "wmf2svg", nullptr, nullptr, const_cast<char* const*>(argv), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream in(out, std::ios::binary);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && in) {
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto at = text.find("<svg");
      if (at != std::string::npos && text.find("xmlns=\"http://www.w3.org/2000/svg\"") == std::string::npos)
        text.insert(at + 4, " xmlns=\"http://www.w3.org/2000/svg\"");
      svg = std::move(text);
    }
  }
  std::filesystem::remove(out, ec);
  if (svg) m_svgCache[path] = {stamp, *svg};
  return svg;
}

void Host::handlePicture(const std::string& name, HttpReply reply) {
  if (!pictureName(name)) return reply(makeText(404, "Not found"));
  std::string path;
  try {
    path = pathService().resolve(name);
  } catch (...) {
    return reply(makeText(404, "Not found"));
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return reply(makeText(404, "Not found"));
  HttpResponse r;
  if (contentType(path) == "image/wmf") {
    auto svg = wmfAsSvg(path);
    if (!svg) return reply(makeText(404, "Not found"));
    r.contentType = "image/svg+xml";
    r.body = std::move(*svg);
    r.headers.push_back({"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"});
    return reply(std::move(r));
  }
  r.contentType = contentType(path);
  r.file = path;
  reply(std::move(r));
}

// --- network thread ----------------------------------------------------------------------------

bool Host::sameOrigin(const HttpRequest& request) const {
  return originAllowed(request.origin, request.host, m_options.bind, m_port ? m_port : m_options.port);
}

bool Host::acceptWebSocket(const HttpRequest& request) {
  auto q = request.target.find('?');
  if (request.target.substr(0, q) != "/ws") return false;
  if (!sameOrigin(request)) {
    std::fprintf(stderr, "tavrel-host: refused a WebSocket from origin '%s'\n", request.origin.c_str());
    return false;
  }
  std::string token = cookieValue(request.cookie, kCookie);
  if (!validToken(token)) return false;
  std::lock_guard lock(m_netMutex);
  return m_tokens.count(token) != 0;
}

void Host::wsOpen(uint64_t connection, const HttpRequest& request) {
  std::string token = cookieValue(request.cookie, kCookie);
  uint64_t sessionId = 0;
  {
    std::lock_guard lock(m_netMutex);
    auto it = m_tokens.find(token);
    if (it != m_tokens.end()) sessionId = it->second;
    m_connSession[connection] = sessionId;
  }
  m_loop.post([this, connection, sessionId] { attach(connection, sessionId); });
}

void Host::wsMessage(uint64_t connection, std::string text) {
  uint64_t sessionId = 0;
  {
    std::lock_guard lock(m_netMutex);
    auto it = m_connSession.find(connection);
    if (it != m_connSession.end()) sessionId = it->second;
  }
  auto msg = json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object() || !msg.contains("t") || !msg["t"].is_string()) {
    std::fprintf(stderr, "tavrel-host: connection %llu: dropped a malformed message\n",
                 static_cast<unsigned long long>(connection));
    return;
  }
  if (msg["t"] == "msgboxOk") {
    if (!msg.contains("id") || !msg["id"].is_number_unsigned()) return;
    uint64_t box = msg["id"].get<uint64_t>();
    m_loop.post([this, sessionId, box] { replyBox(sessionId, box); });
    return;
  }
  if (msg["t"] == "ping") return;
  m_loop.post([this, sessionId, msg = std::move(msg)]() mutable { handleInput(sessionId, std::move(msg)); },
              sessionId);
}

void Host::wsClosed(uint64_t connection) {
  {
    std::lock_guard lock(m_netMutex);
    m_connSession.erase(connection);
  }
  m_loop.post([this, connection] { detach(connection); });
}

void Host::serveStatic(const HttpRequest& request, HttpReply reply) {
  auto q = request.target.find('?');
  auto file = staticFile(m_webRoot, std::string_view(request.target).substr(0, q));
  std::error_code ec;
  if (!file || !std::filesystem::is_regular_file(*file, ec)) return reply(makeText(404, "Not found"));
  HttpResponse r;
  r.contentType = contentType(*file);
  r.file = *file;
  r.headers.push_back({"Content-Security-Policy",
                       "default-src 'self'; img-src 'self'; style-src 'self'; script-src 'self'; "
                       "connect-src 'self'; frame-ancestors 'none'"});
  reply(std::move(r));
}

void Host::httpRequest(HttpRequest request, HttpReply reply) {
  std::string path = request.target.substr(0, request.target.find('?'));
  std::string token = cookieValue(request.cookie, kCookie);
  if (request.method == "POST") {
    // A page of another origin never gets to post here, cookie or not.
    if (!sameOrigin(request)) return reply(makeText(403, "Forbidden"));
    if (path == "/api/session") {
      m_loop.post([this, token, reply] {
        Session* s = sessionByToken(token);
        HttpResponse r;
        if (!s) {
          s = &createSession();
          r = makeJson(200, sessionInfo(*s));
          r.headers.push_back({"Set-Cookie", cookieHeader(s->token)});
        } else {
          r = makeJson(200, sessionInfo(*s));
        }
        reply(std::move(r));
      });
      return;
    }
    if (path == "/api/login") {
      m_loop.post([this, token, body = request.body, reply] { handleLogin(token, body, reply); });
      return;
    }
    if (path == "/api/logout") {
      uint64_t sessionId = 0;
      {
        std::lock_guard lock(m_netMutex);
        if (auto it = m_tokens.find(token); it != m_tokens.end()) sessionId = it->second;
      }
      m_loop.post([this, token, reply] { handleLogout(token, reply); }, sessionId);
      return;
    }
    return reply(makeText(404, "Not found"));
  }
  if (request.method != "GET" && request.method != "HEAD") {
    HttpResponse r = makeText(405, "Method not allowed");
    r.headers.push_back({"Allow", "GET, POST"});
    return reply(std::move(r));
  }
  if (path.rfind("/pic/", 0) == 0) {
    auto name = urlDecode(std::string_view(path).substr(5));
    if (!name) return reply(makeText(404, "Not found"));
    m_loop.post([this, name = *name, reply] { handlePicture(name, reply); });
    return;
  }
  serveStatic(request, std::move(reply));
}

}  // namespace tavrel::host
