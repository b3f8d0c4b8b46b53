#include "host/session/PanelTimers.h"

#include "host/log/Log.h"
#include "platform/controls/Controls.h"

namespace tavrel::host {

namespace {

// How often the pump looks for due timers, and how long one turn of it may run before a
// waiting message gets the loop (the rest of the due timers follow in the next turn).
constexpr auto kPumpInterval = std::chrono::milliseconds(20);
constexpr auto kPumpTurn = std::chrono::milliseconds(2);
// A tick due while its panel is mid-save is looked at again after this.
constexpr auto kBusyRetry = std::chrono::milliseconds(20);

}  // namespace

void PanelTimers::start() { m_loop.addTimer(kPumpInterval, [this] { pump(); }); }

void PanelTimers::drop(Session& s) {
  ++s.pump;
  s.timerWasEnabled = false;
  s.turnQueued = false;
}

void PanelTimers::queue(Session& s, Session::Clock::time_point due) {
  m_turns.push({due, s.id, s.pump});
  s.turnQueued = true;
  s.queuedDue = due;
}

// A panel refreshed on every new reading is rescheduled several times a second: a turn
// already queued for no later than its new time stays, and when it comes it waits on for
// that time, so that the queue holds one turn per panel rather than one per reschedule.
void PanelTimers::schedule(Session& s) {
  s.timerWasEnabled = s.panel && s.timer && s.timer->Enabled() && s.timer->Interval() > 0;
  if (!s.timerWasEnabled) {
    ++s.pump;
    s.turnQueued = false;
    return;
  }
  s.timerNext = Session::Clock::now() + std::chrono::milliseconds(s.timer->Interval());
  if (s.turnQueued && s.queuedDue <= s.timerNext) return;
  ++s.pump;  // a later turn queued before is void
  queue(s, s.timerNext);
}

void PanelTimers::refreshNow(Session& s) {
  if (!s.timer || !s.panel || !s.timer->Enabled()) return;
  uint64_t id = s.id;
  m_procedures.run(s, [this, id] {
    Session* x = m_registry.byId(id);
    if (!x || !x->timer) return;
    try {
      x->timer->fire();
    } catch (const std::exception& e) {
      log::session(id, std::string("refresh failed: ") + e.what());
    }
  });
  schedule(s);
}

// Only the timers that are due run, earliest first, for at most one turn.
void PanelTimers::pump() {
  const auto now = Session::Clock::now();
  const auto turnEnd = now + kPumpTurn;
  while (!m_turns.empty() && m_turns.top().due <= now) {
    Turn turn = m_turns.top();
    m_turns.pop();
    Session* s = m_registry.byId(turn.session);
    if (!s || turn.generation != s->pump || !s->panel || !s->timer) continue;
    s->turnQueued = false;
    if (!s->timer->Enabled() || s->timer->Interval() <= 0) {
      s->timerWasEnabled = false;
      continue;
    }
    // Refreshed since this turn was queued: the tick is due later.
    if (s->timerNext > turn.due) {
      queue(*s, s->timerNext);
      continue;
    }
    // Mid-save (or a procedure waiting for anything but a box): the tick comes after it.
    if (s->busy() && (s->stage == Stage::database || s->boxes.empty())) {
      queue(*s, now + kBusyRetry);
      continue;
    }
    auto interval = std::chrono::milliseconds(s->timer->Interval());
    s->timerNext = turn.due + interval;
    // A loop that fell far behind does not fire a burst of ticks to catch up.
    if (s->timerNext < now) s->timerNext = now + interval;
    queue(*s, s->timerNext);
    uint64_t id = s->id;
    m_procedures.run(*s, [this, id] {
      Session* x = m_registry.byId(id);
      if (x && x->timer) x->timer->fire();
    });
    if (Session::Clock::now() >= turnEnd) break;
  }
}

}  // namespace tavrel::host
