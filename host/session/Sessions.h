// The stations: every browser's login and each of its tabs a session with its own panel on
// the UI loop. Sessions puts the parts together and keeps what spans them: the life of a
// login (open, login, logout, idle logout, a removed user: one way to end it), a tab's panel,
// the audit entries a session causes, the machines' set-points on every panel. The parts own
// their state:
//   Registry     logins, tabs, connections and the network thread's indexes (Registry.h)
//   Dispatch     client messages: the message table, received and handled (Dispatch.h)
//   Procedures   fibers, message boxes, held input (Procedures.h; the stages in Session.h)
//   PanelTimers  the one pump of all panels' timers (PanelTimers.h)
//   Publisher    what the browsers see (Publisher.h)
#pragma once

#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/auth/Audit.h"
#include "host/auth/PasswordChecks.h"
#include "host/auth/Throttle.h"
#include "host/auth/Users.h"
#include "host/core/ComponentModule.h"
#include "host/core/HostOptions.h"
#include "host/core/HostServices.h"
#include "host/core/UiLoop.h"
#include "host/session/Dispatch.h"
#include "host/session/MessageTable.h"
#include "host/session/Outbox.h"
#include "host/session/PanelTimers.h"
#include "host/session/Procedures.h"
#include "host/session/Publisher.h"
#include "host/session/Registry.h"
#include "host/session/Session.h"
#include "host/session/Tokens.h"
#include "host/session/WriteChecks.h"

#include "host/io/ProcessIo.h"

namespace tavrel::host {

class Sessions : private io::WriteGate {
 public:
  using json = nlohmann::json;
  using Clock = Session::Clock;
  static constexpr size_t kMaxTabsPerLogin = Registry::kMaxTabsPerLogin;
  static constexpr size_t kMaxLoginsPerAddress = Registry::kMaxLoginsPerAddress;

  struct Parts {
    const HostOptions& options;
    HostServices& services;
    const ComponentModule& module;
    UiLoop& loop;
    Outbox& out;
    UserStore& users;
    AuditLog& audit;
    PasswordChecks& checks;
    std::string secret;
  };

  explicit Sessions(Parts parts);
  ~Sessions();
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // On the UI thread before the loop runs: the heartbeat and the flush after each message.
  void start();

  // The parts.
  Registry& registry() { return m_registry; }
  Procedures& procedures() { return m_procedures; }
  PanelTimers& timers() { return m_timers; }
  Publisher& publisher() { return m_publisher; }
  CurrentSession& current() { return m_current; }

  // --- network thread (thread-safe) -------------------------------------------------------
  bool validToken(const std::string& token) const { return m_registry.validToken(token); }
  // The login of a cookie token; 0 when there is none.
  uint64_t loginOfToken(const std::string& token) const { return m_registry.loginOfToken(token); }
  // A WebSocket of a login's tab: `tab` is the key the tab got in its last snapshot (empty
  // for a new tab). The tab gets its session on the UI loop.
  void opened(uint64_t connection, const std::string& token, const std::string& tab);
  // A client message: parsed and matched to its rule here, handled on the UI loop.
  void received(uint64_t connection, const std::string& text) { m_dispatch.received(connection, text); }
  void closed(uint64_t connection);
  // The table is filled before the host serves and read-only afterwards.
  const MessageTable& messages() const { return m_dispatch.messages(); }

  // --- UI thread -------------------------------------------------------------------------
  MessageTable& messages() { return m_dispatch.messages(); }
  const SessionMap& all() const { return m_registry.all(); }
  const LoginMap& logins() const { return m_registry.logins(); }
  Session* byId(uint64_t id) { return m_registry.byId(id); }
  Login* loginById(uint64_t id) { return m_registry.loginById(id); }
  Login* loginByToken(const std::string& token) { return m_registry.loginByToken(token); }

  // POST /api/session: the login of the token, or a new one with its cookie. New logins are
  // limited per client address (in number and rate); a logged-in login is never given up for
  // a new one.
  Answer open(const std::string& token, const std::string& address = "");
  // POST /api/login and /api/logout: for every tab of the browser.
  void login(const std::string& token, const std::string& body, AnswerFn answer, const std::string& address = "");
  void logout(const std::string& token, AnswerFn answer);

  void attach(uint64_t connection, uint64_t loginId, uint64_t sessionId, const std::string& tab = "");
  void detach(uint64_t connection) { m_registry.detach(connection); }
  // A client message through the message table.
  void input(uint64_t sessionId, json msg) { m_dispatch.input(sessionId, std::move(msg)); }
  bool replyBox(uint64_t sessionId, uint64_t boxId, int answer = 0) {
    return m_procedures.replyBox(sessionId, boxId, answer);
  }

  // Records an audit entry (with the session's user, when there is one) and shows it to the
  // service stations once it is written. An entry the trail cannot take does not stop the
  // change that caused it: the host carries on and flags the fault (auditFault).
  void audit(Session* s, const std::string& event, json entry);
  void audit(Login* l, const std::string& event, json entry);
  void dropped(const Session* s, const std::string& why) { Dispatch::dropped(s, why); }

  // A new panel for the session (at login, logout, idle timeout and language direction
  // change): the panel reads the access level and the reading direction only when built.
  // Under a procedure that waits, the new panel comes when it has ended.
  void buildPanel(Session& s);
  // What the host asks of a session's panel: its page, whether a change is pending, how its
  // last save went; the defaults without a panel.
  static PanelFacts facts(const Session& s) { return s.panel ? s.panel->facts() : PanelFacts{}; }
  // Runs the panel's cyclic refresh at once (first display, page switch); the next tick is
  // counted from now.
  void refreshNow(Session& s) { m_timers.refreshNow(s); }

  void heartbeat();
  // The users file as the users commands left it: a removed user's sessions end, a lowered
  // level gets a new panel at once. Called by the heartbeat and before each login.
  void applyUserChanges();

  // Runs a panel procedure of the session on its own stack (Procedures::run).
  void runProcedure(Session& s, std::function<void()> body) { m_procedures.run(s, std::move(body)); }
  bool pauseProcedure(std::chrono::milliseconds delay) { return m_procedures.pause(delay); }

  // A machine's set-points changed by other means than a write through the variable service
  // (which is noticed by itself), e.g. a process connection's read-back: every panel reads
  // them again after the current message.
  void setPointsChanged() { m_allSetPoints = true; }
  // The panels of each machine whose set-points changed read them again; panels whose
  // procedure waits read them when it ends.
  void refreshSetPoints();
  // The footer keys the host's own screens act on after the panel had them (the station,
  // the key, whether a change was pending before it); set before the host serves.
  using FooterAction = std::function<void(Session&, int key, bool changePending)>;
  void ownFooterKeys(std::span<const int> keys, FooterAction action);
  // Called with a tab's session id when the tab is gone, for what other rooms keep per tab;
  // set before the host serves.
  void whenSessionGone(std::function<void(uint64_t)> forget) { m_sessionGone = std::move(forget); }
  // Called by the panel's footer handler after the panel had an enabled key.
  void footerKey(Session& s, int key, bool changePending);

  // --- two operators on one set-point (Edits.cpp) ------------------------------------------
  // Who set a set-point last: a user's name, or "machine" for the machine's own values.
  static constexpr const char* kByMachine = "machine";
  std::string setBy(const std::string& variable, int setPoint) const;
  // Before an accept (footer key 10): every pending edit whose set-point someone else changed
  // since it began is asked about in one box, overwrite or take theirs; without an answer
  // nothing is written. False: the accept must not go on (the session or its panel went).
  bool askBeforeOverwrite(Session& s);
  // Tells a station's browsers (or one new connection) which of its edits' set-points
  // someone else changed meanwhile, when that changed since they were last told.
  void tellOvertaken(Session& s, std::optional<uint64_t> connection = std::nullopt);
  void tellOvertaken();
  // The pending edits of a station, named as its operator reads them ("Zylinder 3, Soll: 199 °C").
  std::vector<std::string> pendingNames(Session& s) const;

  // --- stations kept over a restart (Restart.cpp) -------------------------------------------
  // Writes what every tab needs to find its place again, and every valid login, to
  // Host/stations.json when it changed (each heartbeat, and when the host stops).
  void saveStations();

  // --- process connections (Machines.cpp) ------------------------------------------------
  // Hooks the machines' connection states, bad data, write results and new live values into
  // the stations: the header flag, the error list, the audit trail, a prompt panel refresh;
  // and puts the write checks in front of every set-point write.
  void connectMachines(io::ProcessIo& io);
  // Accept (footer key 10) while the session's machine is not connected: the operator is
  // told and nothing is written (true).
  bool refuseAccept(Session& s);
  // {"t": "machines", "items": [...]}: every connected machine's state, as the station may see it.
  json machinesMessage(const Session& to) const;
  // A set-point of a zone the machine's controller does not map cannot be edited: true when
  // refused (the box says why). zoneOnPage 1..6.
  bool refuseEdit(Session& s, int zoneOnPage);

 private:
  // Why a login ends: its tabs are told, the trail records it (with this reason).
  enum class LoginEnd { operatorLogout, idle, userRemoved, otherUser };
  // The one way a login's user goes: the trail, a new token (the old one's connections cut
  // off), the tabs told and given new panels. The connections to close once the answer with
  // the new cookie is on its way (closeAll).
  std::vector<uint64_t> endLogin(Login& l, LoginEnd why);
  // The login changed (login, logout, idle logout, a lowered level): every tab gets a new panel.
  void loginChanged(Login& l);
  void dropPanel(Session& s);
  void procedureEnded(Session& s);
  void finishLogin(uint64_t loginId, const std::optional<User>& user, const std::string& name,
                   const std::string& address, bool ok, AnswerFn answer);
  void refresh(Session& s);
  void onVariableWrite(const std::string& name, const Variant& value);
  // The trail could not take an entry: every station's error list shows it, and the station
  // that made the change is told in its own language (standard error has it from AuditLog).
  void auditFault(Session* s, const std::string& event);
  // Before a set-point array is written by a station: what it may not change now stays.
  bool admit(const io::SetPointRef& ref, const Variant& old, Variant& value) override;
  // The preset database changed (a limit entry, the presets tool): every idle panel takes the
  // new levels and limits at once.
  void watchPresets();
  std::string machineOf(const Session& s) const;
  std::string designationOf(const std::string& machineNumber) const;
  struct KeptTab {
    int page = 1;
    int machine = 0;
    std::string lang;
    std::vector<std::string> lost;  // its edits that could not be kept, by name
  };
  struct Kept {
    nlohmann::json raw;  // as read, for the next save while it has not come back
    std::string user;
    std::string lang;
    int64_t secondsLeft = 0;
    std::map<std::string, KeptTab> tabs;  // by the hash of the tab key
  };
  // The kept stations' file as it is to be now (each login's entry made again only when it
  // changed); none: as it was last made.
  std::optional<std::string> stationsText();
  // A login's entry in the file, and what it was made of.
  struct KeptLine {
    struct Place {
      uint64_t session = 0;
      int page = 0;
      int machine = 0;
      std::string lang;
      std::vector<std::string> lost;
      bool operator==(const Place&) const = default;
    };
    std::string token, tokenHash;  // the hash, and the token it is of
    std::string user, lang;
    int64_t expires = 0;
    std::vector<Place> places;
    std::string text;
    uint64_t generation = 0;  // the save that last found its login
  };
  std::unordered_map<uint64_t, KeptLine> m_keptLines;  // by login
  uint64_t m_keptGeneration = 0;
  unsigned m_beats = 0;
  size_t m_savedKept = 0;  // logins kept from before the restart in the text last made
  // The edits of a station that a restart loses, by name (an open keypad's too).
  std::vector<std::string> lostEdits(Session& s);
  void loadStations();
  // A login kept from before the restart, for the token its browser still holds; null: none.
  Login* comeBack(const std::string& token, const std::string& address);
  // A new session of a login that came back takes its tab's place (key, machine, language).
  void takeKeptTab(Session& s, const std::string& tab);
  void restorePage(Session& s);
  void noteWriter(const std::string& name, const Variant& old, const Variant& value);
  std::string setPointName(Session& s, int slot) const;
  json overtakenItems(Session& s) const;
  // The overrides a station's write of a zone carries into its trail entry.
  json takeOverrides(Session* s, const std::string& machine, int zone);
  void refreshMachine(const std::string& designation);
  // One tick, and one read-back of the set-points, per distinct panel state in a pass: by key,
  // the session that did it and the panel it did it with.
  struct KeyHash {
    size_t operator()(const std::vector<const void*>& k) const;
  };
  using Alike = std::unordered_map<std::vector<const void*>, std::pair<uint64_t, const HostedControl*>, KeyHash>;
  // The first panel with a key runs `own`; a later one with an equal key takes the first
  // one's result by `take` (false: it runs its own after all).
  void alike(Session& s, Alike& done, std::vector<const void*> key, const std::function<bool(HostedControl& first)>& take,
             const std::function<void()>& own);
  void tickAlike(Session& s, Alike& ticked);
  void readAlike(Session& s, Alike& read);
  bool ticks(const Session& s) const;  // its timer runs and it is free to tick now

  const HostOptions& m_options;
  HostServices& m_services;
  const ComponentModule& m_module;
  UiLoop& m_loop;
  Outbox& m_out;
  UserStore& m_users;
  AuditLog& m_audit;
  PasswordChecks& m_checks;
  CurrentSession m_current;
  Publisher m_publisher;
  Registry m_registry;
  Procedures m_procedures;
  PanelTimers m_timers;
  Dispatch m_dispatch;

  // UI thread only.
  std::map<std::string, Variant> m_setPoints;  // last known set-point arrays, for old -> new
  std::map<std::string, std::array<std::string, 6>> m_setBy;  // per array: who set each element last
  std::set<std::string> m_setPointsOf;  // machines whose set-points changed since the panels read them
  bool m_allSetPoints = false;           // every machine's
  io::ProcessIo* m_io = nullptr;               // null: every machine simulated
  std::set<std::string> m_refreshDue;          // machines whose stations refresh next
  uint64_t m_reportCount = 0;                  // error reports made, to tell a refresh that had one
  // Stations that may have overtaken edits to tell: every one that ran a procedure or got
  // input since the last look, and those with edits or a shown change.
  std::vector<uint64_t> m_mayTell;  // each once (Session::mayTell)
  void mayTell(Session& s) {
    if (!s.mayTell) s.mayTell = true, m_mayTell.push_back(s.id);
  }
  uint64_t m_usersSeen = 0;                    // the users' generation the sessions are in line with
  std::string m_usersFault;                    // why the users file cannot be read now

  std::string m_stationsFile;   // Host/stations.json
  std::string m_stationsSaved;  // what it holds now
  int64_t m_wallOrigin = static_cast<int64_t>(std::time(nullptr));  // the wall clock's seconds at
  Clock::time_point m_steadyOrigin = Clock::now();                  // this point of the loop's clock
  std::map<std::string, Kept> m_kept;  // logins from before the restart, by the hash of their token
  std::map<std::string, std::pair<uint64_t, KeptTab>> m_keptTabs;  // tab-key hash -> login, place

  WriteChecks m_writeChecks;
  std::string m_presetsFile;
  std::filesystem::file_time_type m_presetsStamp{};
  RateByKey m_loginStarts{2, 20};  // new logins a second per client address, and their burst
  std::map<int, FooterAction> m_footerKeys;
  std::function<void(uint64_t)> m_sessionGone;
};

// The panel's own client messages: set-points, zone keys, knobs, footer keys, keypad,
// limit entry, language, message box answers.
void addPanelMessages(Sessions& sessions);

}  // namespace tavrel::host
