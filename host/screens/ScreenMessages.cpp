/*
 * Connects the screens to the browser sessions, the user store, the simulator and the process
 * connections. A message from a browser reaches a handler registered in addMessages(), which
 * describes the sender as a Station and passes both to Screens; answers come back through the
 * StationLink methods and go out through the session publisher. User management runs through the
 * UserAdmin methods, with password hashes checked elsewhere and their results posted back to the
 * UI loop. start() supplies that loop and the one-second timer, so it has to be called before
 * later() can post anything.
 */
#include "host/screens/ScreenMessages.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>

#include "host/core/PanelView.h"
#include "host/log/Log.h"
#include "platform/basic/Convert.h"
#include "platform/companions/Companions.h"
#include "platform/system/Services.h"

namespace tavrel::host {

namespace {

using json = nlohmann::json;
// The key under which machineOf() looks up a session's machine number in its local variables.
constexpr const char* kMachineVar = "Ch-1.intern<.aktuelle_maschine>";

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The audit trail can be appended to (or made, when it is not there yet).
bool writable(const std::string& file) {
  // An existing file is judged by its own write permission, a missing one by that of its folder,
  // since creating it needs the folder.
  if (::access(file.c_str(), F_OK) == 0) return ::access(file.c_str(), W_OK) == 0;
  auto dir = std::filesystem::path(file).parent_path();
  return ::access(dir.c_str(), W_OK) == 0;
}

class Room : public ScreenRoom, public screens::StationLink, public screens::UserAdmin {
 public:
  // The callback captures this Room, so it is withdrawn before m_screens is destroyed; a session
  // ending later would otherwise call forget() on an object that is gone.
  ~Room() override { m_p.sessions.whenSessionGone(nullptr); }
  explicit Room(ScreenParts p) : m_p(p) {
    auto& tree = p.services.tree();
    screens::ScreenSettings settings;
    settings.historyFile = tree.resolve("Host\\history.db");
    settings.presetFile = tree.resolve("Tavrel\\Tavrel.mdb");
    settings.retentionDays = p.options.retentionDays;
    // Seconds to milliseconds, 30 becoming 30000; the cast comes first so that the product is
    // formed in 64 bits.
    settings.deviationDelayMs = static_cast<int64_t>(p.options.deviationDelay) * 1000;
    m_screens = std::make_unique<screens::Screens>(*this, p.services.image(), *this, settings);
    if (p.simulator) {
      p.simulator->setFaultRate(p.options.faultRate);
      sim::Simulator* sim = p.simulator;
      // The simulator serves only the machines without a process connection: its own numbering.
      m_screens->trainingFault = [this, sim](int machine, int zone, int fault) {
        // Translates between two numberings, both from 1, by way of the designation. If the
        // installation has A, B and C and the simulator serves only A and C, machine 3 here is C,
        // found at index 1 and so number 2 there. Fault 0 clears instead of injecting, and a
        // machine the simulator does not serve gives false.
        const auto& all = m_screens->machines();
        if (machine < 1 || machine > static_cast<int>(all.size())) return false;
        const std::string& bez = all[static_cast<size_t>(machine - 1)].designation;
        const auto& served = sim->machines();
        for (size_t i = 0; i < served.size(); ++i) {
          if (served[i].designation != bez) continue;
          int n = static_cast<int>(i) + 1;
          return fault ? sim->injectFault(n, zone, static_cast<int16_t>(fault)) : sim->clearFault(n, zone);
        }
        return false;
      };
    }
    addMessages();
  }

  void start(UiLoop& loop) override {
    m_loop = &loop;
    loop.addTimer(std::chrono::seconds(1), [this] {
      // One time is taken for the whole pass, so the host faults and the tick agree on it.
      int64_t now = nowMs();
      m_p.audit.flushFolded();
      // Both kinds of host fault are reported on each pass with their present state, good or bad,
      // so a fault clears by the same path that raised it.
      m_screens->hostFault("audit", !writable(m_p.audit.file()), now);
      if (m_p.io)
        for (const io::MachineStatus& st : m_p.io->status())
          m_screens->hostFault("connection:" + st.designation, !st.connected, now);
      m_screens->tick(now);
    });
  }
  screens::Screens& screens() override { return *m_screens; }

  // --- StationLink ----------------------------------------------------------------------------
  void send(uint64_t session, const json& msg) override {
    // The session may have ended since the answer was asked for; the message is then dropped.
    if (Session* s = m_p.sessions.byId(session)) m_p.sessions.publisher().sendTo(*s, msg);
  }
  std::vector<screens::Station> stations() override {
    std::vector<screens::Station> out;
    for (const auto& [id, s] : m_p.sessions.all())
      if (!s->connections.empty()) out.push_back(station(*s));
    return out;
  }
  std::vector<Place> places() override {
    std::vector<Place> out;
    out.reserve(m_p.sessions.all().size());
    for (const auto& [id, s] : m_p.sessions.all())
      if (!s->connections.empty()) out.push_back({s->id, s->panel ? Sessions::facts(*s).page : 1, machineOf(*s)});
    return out;
  }
  void audit(const screens::Station& by, const std::string& event, json entry) override {
    m_p.sessions.audit(m_p.sessions.byId(by.session), event, std::move(entry));
  }
  void later(std::function<void()> task) override {
    // Without a loop the task is dropped, which is the case until start() has run.
    if (m_loop) m_loop->post(std::move(task));
  }
  void sendText(uint64_t session, std::string text) override {
    Session* s = m_p.sessions.byId(session);
    if (s) m_p.sessions.publisher().sendTo(*s, std::move(text));
  }
  void report(const std::string& text) override {
    log::line(text);
    m_p.services.report({75, text, "tavrel-host", "history", false});
  }
  std::string text(const std::string& lang, const std::string& ref) override {
    // An unknown reference gives an empty string, not an error.
    return textStore().lookup(lang, ref).value_or("");
  }
  void switchMachine(uint64_t session, int machine) override {
    Session* s = m_p.sessions.byId(session);
    if (!s) return;
    // The number is put in the session before its panel is built, and the snapshot goes last so
    // that it shows the new panel.
    s->machine = machine;
    // A panel procedure that waits (a box, the database) finishes first; the new panel and its
    // snapshot come then.
    m_p.sessions.buildPanel(*s);
    m_p.sessions.audit(s, "machine", {{"machine", machine}});  // folded when nobody is logged in
    m_p.sessions.publisher().sendSnapshot(*s);
  }

  // --- UserAdmin over the installation's user store --------------------------------------------
  std::vector<screens::UserInfo> list() override {
    std::vector<screens::UserInfo> out;
    // Only name and level are handed on, nothing else of the user's record.
    for (const User& u : m_p.users.users()) out.push_back({u.name, u.level});
    return out;
  }
  std::optional<screens::UserInfo> find(const std::string& name) override {
    auto u = m_p.users.find(name);
    if (!u) return std::nullopt;
    return screens::UserInfo{u->name, u->level};
  }
  void save(const std::string& name, int level, const std::string& password) override {
    m_p.users.add(name, level, password);
  }
  void setLevel(const std::string& name, int level) override {
    // The store answers an unknown name with false; here that becomes an exception, while remove()
    // passes its answer through.
    if (!m_p.users.setLevel(name, level)) throw UserError("no such user");
  }
  bool remove(const std::string& name) override { return m_p.users.remove(name); }
  // Refusals known at once call done before this returns; otherwise done runs later on the UI
  // loop, after the old password has been checked. The cheap tests come first, so an unsuitable
  // new password or a running wait costs no hash.
  void changePassword(const std::string& name, const std::string& old, const std::string& fresh,
                      const std::string& client, std::function<void(PasswordOutcome)> done) override {
    auto fail = [&](std::string why) { done({false, std::move(why)}); };
    if (auto problem = UserStore::passwordProblem(fresh); !problem.empty()) return fail(problem);
    auto user = m_p.users.find(name);
    if (!user) return fail("the user is no longer there");
    // Guessing through the password change costs as much as through the login.
    auto& backoff = m_p.checks.backoff();
    auto wait = backoff.wait(name, client);
    if (wait > std::chrono::steady_clock::duration::zero()) {
      // The cast cuts off fractions, so one second is added: 1.4 s left reads as 2 and 0.3 s as 1,
      // never as 0.
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count() + 1;
      return fail("too many wrong passwords; try again in " + std::to_string(seconds) + " s");
    }
    bool queued = m_p.checks.submitChange(client, *user, old, fresh, [this, name, client, done](bool ok, std::string hash) {
      // Posted to the UI loop so that the backoff and the user store are touched there, whichever
      // thread delivers the result.
      later([this, name, client, done, ok, hash = std::move(hash)] {
        auto& backoff = m_p.checks.backoff();
        if (!ok) {
          backoff.failed(name, client);
          // The flag is true only for a wrong old password, which lets the caller tell it from the
          // other failures.
          return done({true, "wrong password"});
        }
        // The old password was right, so this counts as a success even if storing the new hash
        // fails below.
        backoff.succeeded(name, client);
        try {
          // False when the user was removed while the check was under way.
          if (!m_p.users.setHash(name, hash)) return done({false, "the user is no longer there"});
        } catch (const std::exception& e) {
          return done({false, e.what()});
        }
        done({});
      });
    });
    if (!queued) fail("too many password checks at once; try again");
  }

 private:
  // Copies what the screens need to know of a session. The footer keys are not filled in here; the
  // message handler adds them. Without a panel the page keeps its default.
  screens::Station station(Session& s) {
    screens::Station st;
    st.session = s.id;
    st.user = s.user();
    st.level = s.level();
    st.lang = s.lang;
    st.client = s.login->address;
    st.machine = machineOf(s);
    if (s.panel) st.page = Sessions::facts(s).page;
    return st;
  }

  // Falls back to machine 1 when the variable is not there or does not convert to a number.
  static int machineOf(Session& s) {
    try {
      if (auto it = s.local.variables().find(kMachineVar); it != s.local.variables().end()) return CInt(it->second);
    } catch (const std::exception&) {
    }
    return 1;
  }

  // The footer keys of the station's panel that take input now: the screens behind them are
  // what the station may ask for.
  uint32_t footerKeys(Session& s) {
    auto* f = s.panel ? findControl<BrenloFußzeile::Fußzeile>(*s.panel, "Fußzeile") : nullptr;
    if (!f || !f->acceptsInput()) return 0;
    uint32_t keys = 0;
    // Bit k stands for key k, and bit 0 is unused: with keys 1 and 3 active the mask is 2 + 8 =
    // 10.
    for (int k = 1; k <= 11; ++k)
      if (f->Aktiv(k)) keys |= 1u << k;
    return keys;
  }

  void addMessages() {
    MessageTable& t = m_p.sessions.messages();
    // Reading messages (lists, trends while live) are not operator activity: a trend left open
    // must not keep a station logged in.
    // What each costs of a connection's input budget: a read of the history, a sheet, a new
    // panel or a password hash far more than a key press.
    struct Kind {
      const char* type;
      bool operatorInput;
      double cost;
    };
    for (Kind k : {Kind{"ack", true, 2}, {"alarmList", false, 10}, {"trend", false, 25}, {"trainingFault", true, 2},
                   {"machine", true, 10}, {"sheet", false, 25}, {"users", false, 5}, {"userSave", true, 10},
                   {"userRemove", true, 5}, {"password", true, 10}}) {
      MessageRule r;
      // One handler serves all the types in the table; Screens tells them apart by the message
      // itself. Station and keys are worked out anew for each message, so they reflect the panel
      // as it is at that moment.
      r.handle = [this](MessageContext& m) {
        screens::Station st = station(m.session);
        st.keys = footerKeys(m.session);
        if (!m_screens->handle(st, m.msg, nowMs())) m.drop("not a screen's message");
      };
      r.needsPanel = false;
      r.operatorInput = k.operatorInput;
      r.cost = k.cost;
      t.add(k.type, std::move(r));
    }
    // What the screens keep per tab (its costly work, its alarm view, its last password hash)
    // goes with the tab.
    m_p.sessions.whenSessionGone([this](uint64_t session) { m_screens->forget(session); });
    // The connection diagnostics: service users only, as they name addresses and devices.
    MessageRule diag;
    diag.handle = [this](MessageContext& m) {
      // The level alone is not enough: a session without a user name is refused too. It gets an
      // answer with the reason, so the browser can show it.
      if (m.session.level() < 5 || m.session.user().empty()) {
        m_p.sessions.publisher().sendTo(
            m.session, {{"t", "screenResult"}, {"of", "connections"}, {"ok", false},
                        {"error", "the connection diagnostics need access level 5"}});
        return;
      }
      m_p.sessions.publisher().sendTo(m.session, connections());
    };
    diag.needsPanel = false;
    diag.operatorInput = false;
    t.add("connections", std::move(diag));
    // The footer keys the panel leaves alone open the host's screens, after the panel had them.
    m_p.sessions.ownFooterKeys(screens::Screens::kFooterKeys, [this](Session& s, int key, bool changePending) {
      m_screens->footer(station(s), key, changePending);
    });
  }

  // Every machine of the installation: its connection (simulated machines too), the link's
  // figures and each zone's quality.
  json connections() {
    json machines = json::array();
    std::map<std::string, const io::ConnectionDiagnostics*> byBez;
    std::vector<io::ConnectionDiagnostics> diags;
    if (m_p.io) diags = m_p.io->diagnostics();
    // The map points into diags, so diags must be filled before this loop and must not change
    // after it.
    for (const auto& d : diags) byBez[d.status.designation] = &d;
    for (const auto& mc : m_screens->machines()) {
      auto it = byBez.find(mc.designation);
      if (it == byBez.end()) {
        // A machine without an entry in the diagnostics is shown as simulated and connected, with
        // no link figures.
        machines.push_back({{"designation", mc.designation}, {"kind", "sim"}, {"connection", "sim"}, {"connected", true}});
        continue;
      }
      const io::ConnectionDiagnostics& d = *it->second;
      json zones = json::array();
      for (io::Quality q : d.status.zones) {
        std::string name = io::qualityName(q);
        std::replace(name.begin(), name.end(), ' ', '-');  // a word for the browser's classes
        zones.push_back(name);
      }
      json j = {{"designation", mc.designation},
                {"kind", io::kindName(d.status.kind)},
                {"connection", d.status.connection},
                {"connected", d.status.connected},
                {"reason", d.status.reason.text()},
                {"why", io::reasonJson(d.status.reason)},
                {"since", d.since},
                {"zones", zones}};
      if (d.link.known) {
        const io::LinkDiagnostics& l = d.link;
        j["link"] = {{"p50", l.roundTripP50Ms},  {"p99", l.roundTripP99Ms},     {"roundTrips", l.roundTrips},
                     {"lastError", l.lastError.text()}, {"lastWhy", io::reasonJson(l.lastError)},
                     {"lastErrorAt", l.lastErrorAt},   {"lastGood", l.lastGood}};
        // A link counts either messages and commands or requests and errors. Only the matching
        // fields are sent, so a reader must expect the other set to be absent.
        if (l.messages) {
          j["link"]["messages"] = l.messagesPerMinute;
          j["link"]["commands"] = l.commandsPerMinute;
          j["link"]["confirmed"] = l.confirmedPerMinute;
          j["link"]["notConfirmed"] = l.notConfirmedPerMinute;
        } else {
          j["link"]["requests"] = l.requestsPerMinute;
          j["link"]["errors"] = l.errorsPerMinute;
        }
      }
      machines.push_back(std::move(j));
    }
    return {{"t", "connections"}, {"now", nowMs()}, {"machines", machines}};
  }

  ScreenParts m_p;
  UiLoop* m_loop = nullptr;
  std::unique_ptr<screens::Screens> m_screens;
};

}  // namespace

// The constructor registers the message handlers, so they are in place when this returns, while
// the timer waits for start(). The handlers hold a pointer to the Room, so the caller has to keep
// it for as long as sessions can deliver messages.
std::unique_ptr<ScreenRoom> addScreenMessages(ScreenParts parts) { return std::make_unique<Room>(parts); }

}  // namespace tavrel::host
