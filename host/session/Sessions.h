// The stations: every browser's login, and every tab of it a session with its own panel on
// the UI loop. Lookups by token, tab and connection for the network thread, the life of a
// login (create, login, logout, idle logout, expiry) and of a tab's session, its panel and
// timer, its message boxes and waiting procedures, the client message table, and the audit
// trail entries a session causes.
#pragma once

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>

#include <set>
#include <string>
#include <string_view>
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
#include "host/session/MessageTable.h"
#include "host/session/Outbox.h"
#include "host/session/Publisher.h"
#include "host/session/Session.h"
#include "host/session/Tokens.h"
#include "host/session/WriteChecks.h"

namespace tavrel::io {
class ProcessIo;
}

namespace tavrel::host {

class Sessions {
 public:
  using json = nlohmann::json;
  using Clock = Session::Clock;
  // The browsers and tabs one host serves at most are --max-stations (1500 unless set); one
  // more is refused at once (503, or "full" on its WebSocket), never a host that stops
  // answering everyone.
  static constexpr size_t kMaxTabsPerLogin = 16;
  static constexpr size_t kMaxLoginsPerAddress = 16;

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

  // --- network thread (thread-safe) -------------------------------------------------------
  bool validToken(const std::string& token) const { return m_tokens.valid(token); }
  // The login of a cookie token; 0 when there is none.
  uint64_t loginOfToken(const std::string& token) const;
  // A WebSocket of a login's tab: `tab` is the key the tab got in its last snapshot (empty
  // for a new tab). The tab gets its session on the UI loop.
  void opened(uint64_t connection, const std::string& token, const std::string& tab);
  // A client message: parsed here, dispatched through the message table on the UI loop.
  void received(uint64_t connection, const std::string& text);
  void closed(uint64_t connection);
  // The table is filled before the host serves and read-only afterwards.
  const MessageTable& messages() const { return m_messages; }

  // --- UI thread -------------------------------------------------------------------------
  MessageTable& messages() { return m_messages; }
  Publisher& publisher() { return m_publisher; }
  CurrentSession& current() { return m_current; }
  const SessionMap& all() const { return m_sessions; }
  const LoginMap& logins() const { return m_logins; }
  Session* byId(uint64_t id);
  Login* loginById(uint64_t id);
  Login* loginByToken(const std::string& token);

  // POST /api/session: the login of the token, or a new one with its cookie. New logins are
  // limited per client address (in number and rate); a logged-in login is never given up for
  // a new one.
  Answer open(const std::string& token, const std::string& address = "");
  // POST /api/login and /api/logout: for every tab of the browser.
  void login(const std::string& token, const std::string& body, AnswerFn answer, const std::string& address = "");
  void logout(const std::string& token, AnswerFn answer);

  void attach(uint64_t connection, uint64_t loginId, const std::string& tab, uint64_t sessionId);
  void detach(uint64_t connection);
  // A client message through the message table.
  void input(uint64_t sessionId, json msg);
  void replyBox(uint64_t sessionId, uint64_t boxId);

  // Records an audit entry (with the session's user, when there is one) and shows it to the
  // service stations once it is written. An entry the trail cannot take does not stop the
  // change that caused it: the host carries on and flags the fault (auditFault).
  void audit(Session* s, const std::string& event, json entry);
  void audit(Login* l, const std::string& event, json entry);
  void dropped(const Session* s, const std::string& why);

  // A new panel for the session (at login, logout, idle timeout and language direction
  // change): the panel reads the access level and the reading direction only when built.
  void buildPanel(Session& s);
  // The panel's state as its automation reports it ("panel" part); empty without a panel.
  json panelState(Session& s) const;
  // One number of the panel's state ("Seite", "WerteGeaendert" as 1 or 0, ...), read without
  // describing the whole state where the panel allows; empty without a panel or such field.
  std::optional<double> panelNumber(Session& s, std::string_view field) const;
  // Runs the panel's cyclic refresh at once (first display, page switch); the next tick is
  // counted from now.
  void refreshNow(Session& s);
  // How the panel's last save of presets went: {"ok", "grund", "konflikte"}; empty without a panel.
  json lastPresetSave(Session& s) const;

  void heartbeat();
  // The users file as the users commands left it: a removed user's sessions end, a lowered
  // level gets a new panel at once. Called by the heartbeat and before each login.
  void applyUserChanges();

  // Runs a panel procedure of the session on its own stack (or, called from inside one of
  // its procedures, right away). Returns when it has ended or waits; a waiting procedure
  // holds the session's input and is resumed by the loop.
  void runProcedure(Session& s, std::function<void()> body);
  // From inside the current session's procedure: let the loop run for a while, then go on
  // (the database's busy wait). False outside any procedure.
  bool pauseProcedure(std::chrono::milliseconds delay);

  // A machine's set-points changed by other means than a write through the variable service
  // (which is noticed by itself), e.g. a process connection's read-back: every panel reads
  // them again after the current message.
  void setPointsChanged() { m_setPointsChanged = true; }
  // Every panel reads the machine's set-points again (a set-point variable changed);
  // panels whose procedure waits read them when it ends.
  void refreshSetPoints();
  // --- process connections (Machines.cpp) ------------------------------------------------
  // Hooks the machines' connection states, bad data, write results and new live values into
  // the stations: the header flag, the error list, the audit trail, a prompt panel refresh.
  void connectMachines(io::ProcessIo& io);
  // Accept (footer key 10) while the session's machine is not connected: the operator is
  // told and nothing is written (true).
  bool refuseAccept(Session& s);
  // {"t": "machines", "items": [...]}: every connected machine's state, for a client.
  json machinesMessage() const;

 private:
  class Box;
  friend class Box;

  // A new login, or null when there is no room (caps per address and in all).
  Login* createLogin(const std::string& address);
  // At a token rotation every connection of the login's tabs was opened with the old token
  // (perhaps by someone who planted it): they are cut off at once (no input, nothing sent),
  // then told to reconnect and closed once the answer with the new cookie is on its way; the
  // login's own browsers come back with that cookie.
  std::vector<uint64_t> releaseConnections(Login& l);
  void closeConnections(const std::vector<uint64_t>& connections);
  Session* createSession(Login& login, uint64_t id);
  void destroy(uint64_t sessionId);
  void destroyLogin(uint64_t loginId);
  void rotateToken(Login& l);
  // The login changed (login, logout, idle logout): every tab gets a new panel.
  void loginChanged(Login& l);
  void dropPanel(Session& s);
  void scheduleTimer(Session& s);
  void startPump();
  void pumpTimers();
  void finishLogin(uint64_t loginId, const std::optional<User>& user, const std::string& name,
                   const std::string& address, bool ok, AnswerFn answer);
  void installMessageBox();
  void showBox(const std::string& text);
  bool insideProcedure(const Session& s) const;
  void resumeProcedure(uint64_t sessionId);
  void waitInProcedure(Session& s);
  void procedureEnded(Session& s);
  void refresh(Session& s);
  std::string operatorText(Session& s, const std::string& text);
  void onVariableWrite(const std::string& name, const Variant& value);
  // The trail could not take an entry: every station's error list shows it, and the station
  // that made the change is told in its own language (standard error has it from AuditLog).
  void auditFault(Session* s, const std::string& event);
  // Before a set-point array is written by a station: what it may not change now stays.
  bool checkWrite(const std::string& name, const Variant& old, Variant& value);
  // The preset database changed (a limit entry, the presets tool): every idle panel takes the
  // new levels and limits at once.
  void watchPresets();

  const HostOptions& m_options;
  HostServices& m_services;
  const ComponentModule& m_module;
  UiLoop& m_loop;
  Outbox& m_out;
  UserStore& m_users;
  AuditLog& m_audit;
  PasswordChecks& m_checks;
  Tokens m_tokens;
  // The installation's own language: a new browser starts in it, whatever tab ran last.
  std::string m_startLanguage;
  CurrentSession m_current;
  Publisher m_publisher;
  MessageTable m_messages;

  // UI thread only.
  LoginMap m_logins;
  SessionMap m_sessions;
  uint64_t m_nextLogin = 1;
  uint64_t m_nextBox = 1;
  std::map<std::string, Variant> m_setPoints;  // last known set-point arrays, for old -> new
  std::map<uint64_t, uint64_t> m_connections;  // connection -> session
  bool m_setPointsChanged = false;
  io::ProcessIo* m_io = nullptr;               // null: every machine simulated
  std::set<std::string> m_refreshDue;          // machines whose stations refresh next
  std::string machineOf(const Session& s) const;
  void refreshMachine(const std::string& designation);

  // The panels' timers, earliest due first; a turn whose generation is not its session's
  // `pump` any more was replaced or dropped.
  struct TimerTurn {
    Clock::time_point due;
    uint64_t session;
    int generation;
    bool operator>(const TimerTurn& o) const { return due > o.due; }
  };
  std::priority_queue<TimerTurn, std::vector<TimerTurn>, std::greater<TimerTurn>> m_timers;
  uint64_t m_usersSeen = 0;                    // the users' generation the sessions are in line with
  std::string m_usersFault;                    // why the users file cannot be read now

  LoginBackoff m_backoff;
  WriteChecks m_writeChecks;
  std::string m_presetsFile;
  std::filesystem::file_time_type m_presetsStamp{};
  RateByKey m_loginStarts{2, 20};  // new logins a second per client address, and their burst

  // Shared with the network thread.
  mutable std::mutex m_netMutex;
  uint64_t m_nextSession = 1;
  std::map<std::string, uint64_t> m_tokenIndex;                    // token -> login id
  std::map<std::string, std::pair<uint64_t, uint64_t>> m_tabIndex;  // tab -> login id, session id
  std::map<uint64_t, uint64_t> m_connIndex;                        // connection -> session id
};

// The panel's own client messages: set-points, zone keys, knobs, footer keys, keypad,
// limit entry, language, message box answers.
void addPanelMessages(Sessions& sessions);

}  // namespace tavrel::host
