// A session's panel procedures, each on a stack of its own while it runs or waits, and the
// message boxes they wait for. Only the innermost procedure of a session goes on, as with
// nested modal loops; while one waits the session's input stays queued on the UI loop, and
// its timer still ticks during a box (as a procedure of its own), not during a wait for the
// database. The stages a session moves through are drawn in Session.h; only this class
// moves them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "host/core/UiLoop.h"
#include "host/session/Publisher.h"
#include "host/session/Registry.h"
#include "host/session/Session.h"

namespace tavrel::host {

class Procedures {
 public:
  Procedures(Registry& registry, UiLoop& loop, CurrentSession& current, Publisher& publisher);
  ~Procedures();
  Procedures(const Procedures&) = delete;
  Procedures& operator=(const Procedures&) = delete;

  // Runs a procedure of the session on its own stack (or, called from inside one of its
  // procedures, right away). Returns when it has ended or waits; a waiting procedure holds
  // the session's input and is resumed by the loop.
  void run(Session& s, std::function<void()> body);
  // From inside the current session's procedure: let the loop run for a while, then go on
  // (the database's busy wait). False outside any procedure.
  bool pause(std::chrono::milliseconds delay);
  // The caller runs on the session's innermost procedure's stack.
  bool inside(const Session& s) const;

  // A message box of the current session, shown in its browsers; returns when its OK came
  // (a procedure waits on its stack, elsewhere a nested loop runs).
  void showBox(const std::string& text);
  // A question in a box of the current session with the answers its buttons say; returns
  // the chosen answer's index once it came, or -1 when the session went without an answer.
  // Answer 0 is what an OK alone chooses: put the answer that changes nothing first.
  int ask(const std::string& text, std::vector<std::string> answers);
  // The answer to one of the session's open boxes (an OK: 0; kNobody: the box closes for an
  // operator who left, and a question counts as not answered); false when no such box is
  // open or it has no such answer.
  static constexpr int kNobody = -1;
  bool replyBox(uint64_t sessionId, uint64_t boxId, int answer = 0);

  // Called when a session's last procedure has ended and its input is released: the work
  // that was due meanwhile (`Session::due`).
  std::function<void(Session&)> onIdle;
  // Called when a procedure of the session starts or goes on: what it may change is looked at
  // after the message (edits someone else overtook).
  std::function<void(Session&)> onActive;

 private:
  class Box;
  void resume(uint64_t sessionId);
  // Suspends the session's innermost procedure, which waits for `why` (box or database).
  void wait(Session& s, Stage why);
  // What the operator reads of a box; empty: no box.
  std::string operatorText(Session& s, const std::string& text);
  int open(const std::string& text, std::vector<std::string> answers);

  Registry& m_registry;
  UiLoop& m_loop;
  CurrentSession& m_current;
  Publisher& m_publisher;
  uint64_t m_nextBox = 1;
};

}  // namespace tavrel::host
