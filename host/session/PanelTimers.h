// The panels' own timers, run by one pump for all of them: a panel's timer fires every
// Interval ms while it is enabled, counted from enabling, as a procedure of its session;
// a session whose timer is not due costs nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <queue>
#include <vector>

#include "host/core/UiLoop.h"
#include "host/session/Procedures.h"
#include "host/session/Registry.h"
#include "host/session/Session.h"

namespace tavrel::host {

class PanelTimers {
 public:
  PanelTimers(Registry& registry, Procedures& procedures, UiLoop& loop)
      : m_registry(registry), m_procedures(procedures), m_loop(loop) {}

  // Puts the pump on the loop.
  void start();
  // (Re)queues the session's timer after its panel was built or its timer switched or given
  // another interval; a turn queued before is void.
  void schedule(Session& s);
  // The session's queued turn is void (its panel goes).
  void drop(Session& s);
  // Runs the panel's refresh at once (first display, page switch, new live values); the
  // next tick is counted from now.
  void refreshNow(Session& s);

 private:
  void pump();
  void queue(Session& s, Session::Clock::time_point due);

  // The panels' timers, earliest due first; a turn whose generation is not its session's
  // `pump` any more was replaced or dropped.
  struct Turn {
    Session::Clock::time_point due;
    uint64_t session;
    int generation;
    bool operator>(const Turn& o) const { return due > o.due; }
  };

  Registry& m_registry;
  Procedures& m_procedures;
  UiLoop& m_loop;
  std::priority_queue<Turn, std::vector<Turn>, std::greater<Turn>> m_turns;
};

}  // namespace tavrel::host
