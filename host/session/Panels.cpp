// A session's panel: built from the component module with the session's client-local
// variables, and its own timer, run by the one pump of all panels' timers.
#include <cstdio>
#include <functional>

#include "host/core/PanelView.h"
#include "host/session/Sessions.h"
#include "platform/controls/Controls.h"

namespace tavrel::host {

namespace {

// How often the pump looks for due timers, and how long one turn of it may run before a
// waiting message gets the loop (the rest of the due timers follow in the next turn).
constexpr auto kPumpInterval = std::chrono::milliseconds(20);
constexpr auto kPumpTurn = std::chrono::milliseconds(2);
// A tick due while its panel is mid-save is looked at again after this.
constexpr auto kBusyRetry = std::chrono::milliseconds(20);

const char* const kLevelVar = "Ch-1.intern<.passwort>";
const char* const kArabicVar = "Ch-1.param_client<.arabisch>";
const char* const kMachineVar = "Ch-1.intern<.aktuelle_maschine>";

}  // namespace

void Sessions::dropPanel(Session& s) {
  ++s.pump;  // its queued turn is void
  s.timerWasEnabled = false;
  if (!s.panel) return;
  SessionScope scope(m_current, &s);
  s.timer = nullptr;
  s.panel->UserControl_Terminate();
  s.panel.reset();
}

void Sessions::buildPanel(Session& s) {
  // Never under a procedure that waits: the new panel comes when it has ended.
  if (s.busy() && !insideProcedure(s)) {
    s.rebuildPending = true;
    return;
  }
  dropPanel(s);
  // The station holds only its own client-local values; the rest it reads from the
  // installation's image, so a thousand stations do not each copy all of them.
  s.local = ProcessImage();
  s.local.setDefaults(&m_services.image());
  s.local.declare(kLevelVar, Variant(static_cast<int16_t>(s.level())));
  s.local.declare(kArabicVar, Variant(textStore().rightToLeft(s.lang)));
  // The station's machine is its own (those who ask for it look in the station's values).
  const ProcessImage& installation = m_services.image();
  if (s.machine > 0)
    s.local.declare(kMachineVar, Variant(static_cast<int16_t>(s.machine)));
  else if (auto it = installation.variables().find(kMachineVar); it != installation.variables().end())
    s.local.declare(kMachineVar, it->second);

  s.refreshPending = false;  // the new panel reads the machine as it is
  uint64_t id = s.id;
  s.pictureMissing = false;
  try {
    s.panel = m_module.create();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavrel-host: session %llu: the panel failed to start: %s\n",
                 static_cast<unsigned long long>(s.id), e.what());
  }
  s.timer = s.panel ? findControl<vb::Timer>(*s.panel, "Timer") : nullptr;
  s.timerWasEnabled = false;
  m_publisher.watch(s);
  // Its first display may show boxes: the caller (a login's answer, a snapshot) goes on.
  if (s.panel)
    runProcedure(s, [this, id] {
      Session* x = byId(id);
      if (!x || !x->panel) return;
      try {
        x->panel->UserControl_Initialize();
        x->panel->UserControl_Show();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "tavrel-host: session %llu: the panel failed to start: %s\n",
                     static_cast<unsigned long long>(x->id), e.what());
      }
      // The first display shows live values at once, not the design's placeholders for a second.
      refreshNow(*x);
    });
  scheduleTimer(s);
}

// Runs the panel's refresh now (after the first display and a page switch), and counts the
// next tick from here.
void Sessions::refreshNow(Session& s) {
  if (!s.timer || !s.panel || !s.timer->Enabled()) return;
  uint64_t id = s.id;
  runProcedure(s, [this, id] {
    Session* x = byId(id);
    if (!x || !x->timer) return;
    try {
      x->timer->fire();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tavrel-host: session %llu: refresh failed: %s\n", static_cast<unsigned long long>(x->id),
                   e.what());
    }
  });
  scheduleTimer(s);
}

// The panel's own timer fires every Interval ms while it is enabled, counted from enabling:
// (re)queued whenever it is switched or its interval changes (the publisher sees its marks),
// dropped while it is off.
void Sessions::scheduleTimer(Session& s) {
  ++s.pump;  // a turn queued before is void
  s.timerWasEnabled = s.panel && s.timer && s.timer->Enabled() && s.timer->Interval() > 0;
  if (!s.timerWasEnabled) return;
  s.timerNext = Clock::now() + std::chrono::milliseconds(s.timer->Interval());
  m_timers.push({s.timerNext, s.id, s.pump});
}

void Sessions::startPump() {
  m_publisher.onTimerChanged = [this](Session& s) { scheduleTimer(s); };
  m_loop.addTimer(kPumpInterval, [this] { pumpTimers(); });
}

// One pump for every panel: only the timers that are due run, earliest first, for at most
// one turn; a session whose timer is not due costs nothing.
void Sessions::pumpTimers() {
  const auto now = Clock::now();
  const auto turnEnd = now + kPumpTurn;
  while (!m_timers.empty() && m_timers.top().due <= now) {
    TimerTurn turn = m_timers.top();
    m_timers.pop();
    Session* s = byId(turn.session);
    if (!s || turn.generation != s->pump || !s->panel || !s->timer) continue;
    if (!s->timer->Enabled() || s->timer->Interval() <= 0) {
      s->timerWasEnabled = false;
      continue;
    }
    if (s->busy() && (s->pausing > 0 || s->boxes.empty())) {  // mid-save: the tick comes after it
      m_timers.push({now + kBusyRetry, s->id, s->pump});
      continue;
    }
    auto interval = std::chrono::milliseconds(s->timer->Interval());
    s->timerNext = turn.due + interval;
    // A loop that fell far behind does not fire a burst of ticks to catch up.
    if (s->timerNext < now) s->timerNext = now + interval;
    m_timers.push({s->timerNext, s->id, s->pump});
    uint64_t id = s->id;
    runProcedure(*s, [this, id] {
      Session* x = byId(id);
      if (x && x->timer) x->timer->fire();
    });
    if (Clock::now() >= turnEnd) break;
  }
}

// --- procedures on their own stacks --------------------------------------------------------

bool Sessions::insideProcedure(const Session& s) const {
  return !s.procedures.empty() && Fiber::current() == s.procedures.back().get();
}

void Sessions::runProcedure(Session& s, std::function<void()> body) {
  if (insideProcedure(s)) return body();  // a procedure calling another: same stack
  uint64_t id = s.id;
  s.procedures.push_back(std::make_unique<Fiber>([this, id, body = std::move(body)] {
    SessionScope scope(m_current, byId(id));
    // Nothing thrown may cross the edge of the stack: a slip ends this procedure only. (The
    // unwinding of a fiber that is destroyed is no std::exception and passes.)
    try {
      body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tavrel-host: session %llu: a procedure failed: %s\n",
                   static_cast<unsigned long long>(id), e.what());
    }
  }));
  resumeProcedure(id);
}

// Resumes the session's innermost procedure; each one re-checks what it waits for, so a
// resume it did not wait for costs one look.
void Sessions::resumeProcedure(uint64_t sessionId) {
  for (;;) {
    Session* s = byId(sessionId);
    if (!s || s->procedures.empty()) return;
    Fiber* top = s->procedures.back().get();
    if (top->running()) return;
    Session* saved = m_current.get();
    bool ended = top->resume();
    m_current.enter(saved);
    if (!(s = byId(sessionId))) return;
    if (!ended) {
      if (!s->held) m_loop.hold(sessionId), s->held = true;
      return;
    }
    s->procedures.pop_back();
    if (s->procedures.empty()) return procedureEnded(*s);
    // The one below may have been answered meanwhile.
  }
}

void Sessions::waitInProcedure(Session& s) {
  if (!insideProcedure(s)) return;
  Fiber* f = s.procedures.back().get();
  uint64_t id = s.id;
  f->suspend();
  m_current.enter(byId(id));  // whoever resumed it had another session current
}

void Sessions::procedureEnded(Session& s) {
  if (s.held) m_loop.release(s.id), s.held = false;
  if (s.rebuildPending) {
    s.rebuildPending = false;
    buildPanel(s);
    m_publisher.sendSnapshot(s);
  }
  if (s.refreshPending) refresh(s);
}

bool Sessions::pauseProcedure(std::chrono::milliseconds delay) {
  Session* s = m_current.get();
  if (!s || !insideProcedure(*s)) return false;
  uint64_t id = s->id;
  auto until = Clock::now() + delay;
  m_loop.after(delay, [this, id] { resumeProcedure(id); });
  ++s->pausing;
  while (Clock::now() < until) waitInProcedure(*byId(id));
  --byId(id)->pausing;
  return true;
}

}  // namespace tavrel::host
