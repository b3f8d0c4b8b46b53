// The stations: a browser's login, and each of its tabs a session with its own panel,
// client-local variables, open message boxes and connections. UI thread only.
//
// A session's procedures (Procedures.h) move it through these stages; the stage says whether
// its input is held on the UI loop and whether its panel timer may tick:
//
//            run a procedure          the last one ends
//     idle ──────────────────▶ running ─────────────────▶ idle
//                                 │
//                                 │ it waits: for an OK (box) or a busy database (database);
//                                 ▼ the session's input is held from here on
//                          box / database ◀───── it waits again ─────┐
//                                 │                                  │
//                                 │ the OK came, the pause is over,  │
//                                 │ or a tick runs on top            │
//                                 ▼                                  │
//                              holding ──────────────────────────────┘
//                                 │
//                                 │ the last one ends: input released, what is due runs
//                                 ▼
//                               idle
//
//   idle      no procedure; input is dispatched as it comes, the timer ticks.
//   running   a procedure runs and has not waited yet; nothing can come in between.
//   box       the innermost procedure waits for a message box's OK; the timer ticks as a
//             procedure of its own on top.
//   database  the innermost procedure waits for the database; the timer waits too.
//   holding   a procedure runs again after a wait (or a tick runs on top of a waiting one).
//
// What a procedure could not do while it ran or waited is due when the stack is empty
// (`Due`): a new panel (login, logout, a lowered level) or the machine's set-points read
// again; a new panel reads them anyway, so `rebuild` includes `refresh`.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/core/Fiber.h"
#include "host/core/HostServices.h"
#include "platform/system/HostedControl.h"

namespace vb {
class Timer;
}

namespace tavrel::host {

enum class Stage { idle, running, box, database, holding };
enum class Due { nothing, refresh, rebuild };

struct PendingBox {
  uint64_t id;
  std::string text;
  // A question's answers as its buttons say them; empty: OK only.
  std::vector<std::string> answers;
};

// A browser's login: its cookie token, user and level, shared by all its tabs. Logging in
// or out, and the idle logout, apply to every tab of the browser.
struct Login {
  using Clock = std::chrono::steady_clock;

  uint64_t id = 0;  // hold key of its login and logout calls
  std::string token;
  std::string user;  // empty: nobody logged in
  int level = 0;
  std::string lang;  // the language a new tab starts in
  std::set<uint64_t> sessions;  // its tabs
  Clock::time_point lastInput = Clock::now();
  Clock::time_point lastSeen = Clock::now();
  bool loginBusy = false;
  bool idleWarned = false;  // its tabs were told that the idle logout is near
  std::string address;      // the client address that asked for it
};

// One browser tab: a station with its own panel, page, pending change, editor and boxes.
struct Session {
  using Clock = std::chrono::steady_clock;

  uint64_t id = 0;  // also the hold key of its panel input
  Login* login = nullptr;  // never null while the session lives
  std::string tab;         // the tab's own key, which brings it back to this panel on reconnect
  std::string tabHash, tabHashOf;  // the hash of the tab key kept for a restart, and of which key
  std::string lang;
  ProcessImage local;  // client-local "Ch-1." variables
  std::unique_ptr<HostedControl> panel;
  vb::Timer* timer = nullptr;
  bool timerWasEnabled = false;  // its turn is queued in the pump
  Clock::time_point timerNext{};  // when its timer fires next
  int pump = 0;  // generation of the queued turn of the panel's timer
  bool mayTell = false;  // listed to be looked at for overtaken edits after this message
  bool turnQueued = false;  // a turn of this generation waits in the pump, due at queuedDue
  Clock::time_point queuedDue{};
  std::set<uint64_t> connections;
  // When the publisher last sent the tab anything: a tab that just got a message needs no
  // heartbeat.
  mutable Clock::time_point lastSent{};
  bool changePendingShown = false;  // what its browsers were last told of a pending change
  std::vector<PendingBox> boxes;  // message boxes open on this panel, innermost last
  std::map<uint64_t, int> repliedBoxes;  // box -> the answer chosen (0 for an OK)
  Clock::time_point lastSeen = Clock::now();

  // The panel's procedures, each on a stack of its own while it runs or waits (a message
  // box, the database), innermost last: only the innermost goes on, as with nested modal
  // loops. While one waits the session's input stays queued; its timer still ticks during a
  // box (as a procedure of its own), not during a wait for the database.
  std::vector<std::unique_ptr<Fiber>> procedures;
  Stage stage = Stage::idle;  // moved by Procedures only
  Due due = Due::nothing;

  bool busy() const { return !procedures.empty(); }
  // Its input waits on the UI loop until the last procedure has ended.
  bool holdsInput() const { return stage == Stage::box || stage == Stage::database || stage == Stage::holding; }
  // Asks for work once the procedures have ended; a rebuild covers a refresh.
  void owe(Due d) {
    if (d > due) due = d;
  }
  const std::string& user() const { return login->user; }
  int level() const { return login->level; }
  // What its browsers were last sent of each control, by control number: a control marked
  // changed that shows this again (a footer locked and unlocked) is not sent.
  std::vector<StateRef> shown;
  bool pictureMissing = false;  // a missing picture was told once for this panel
  int machine = 0;  // the machine this station chose (key 9); 0: the installation's current one
  // What its browsers were last told of set-points changed under the operator's edits.
  std::string overtakenShown;
  // Other stations' values the operator saw and chose to overwrite, until the write that
  // overwrites them is in the trail (each: machine, zone, setPoint, theirs, by, base, mine).
  std::vector<nlohmann::json> overrides;
  // A tab that came back after a restart: the page to show again, and its edits that went.
  int keptPage = 0;
  std::vector<std::string> keptLost;
};

using SessionMap = std::map<uint64_t, std::unique_ptr<Session>>;
using LoginMap = std::map<uint64_t, std::unique_ptr<Login>>;

// The session whose procedure runs now: its language, its client-local variables and the
// target of its message boxes are the process-wide ones while it is current.
class CurrentSession {
 public:
  explicit CurrentSession(ProcessImage& image) : m_image(image) {}
  void enter(Session* s);
  Session* get() const { return m_current; }

 private:
  ProcessImage& m_image;
  Session* m_current = nullptr;
};

// Makes a session current for a scope and restores the one before.
class SessionScope {
 public:
  SessionScope(CurrentSession& current, Session* s) : m_current(current), m_saved(current.get()) { current.enter(s); }
  ~SessionScope() { m_current.enter(m_saved); }
  SessionScope(const SessionScope&) = delete;
  SessionScope& operator=(const SessionScope&) = delete;

 private:
  CurrentSession& m_current;
  Session* m_saved;
};

}  // namespace tavrel::host
