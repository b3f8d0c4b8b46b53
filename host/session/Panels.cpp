// A session's panel: built from the component module with the session's client-local
// variables, and its own timer pumped on the UI loop.
#include <cstdio>
#include <functional>

#include "host/core/PanelView.h"
#include "host/session/Sessions.h"
#include "platform/controls/Controls.h"

namespace tavrel::host {

namespace {

constexpr auto kPumpInterval = std::chrono::milliseconds(20);

const char* const kLevelVar = "Ch-1.intern<.passwort>";
const char* const kArabicVar = "Ch-1.param_client<.arabisch>";

}  // namespace

void Sessions::dropPanel(Session& s) {
  if (s.pump) m_loop.removeTimer(s.pump), s.pump = 0;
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
  s.local = ProcessImage();
  for (const auto& [name, value] : m_services.image().variables())
    if (ProcessImage::isClientLocal(name)) s.local.declare(name, value);
  s.local.declare(kLevelVar, Variant(static_cast<int16_t>(s.level())));
  s.local.declare(kArabicVar, Variant(textStore().rightToLeft(s.lang)));
  if (s.machine > 0) s.local.declare("Ch-1.intern<.aktuelle_maschine>", Variant(static_cast<int16_t>(s.machine)));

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
  s.pump = m_loop.addTimer(kPumpInterval, [this, id] {
    if (Session* x = byId(id)) pumpTimer(*x);
  });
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
  s.timerWasEnabled = true;
  s.timerNext = Clock::now() + std::chrono::milliseconds(s.timer->Interval());
}

// The panel's own timer: fires every Interval ms while it is enabled, counted from enabling.
void Sessions::pumpTimer(Session& s) {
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
  if (s.busy() && (s.pausing > 0 || s.boxes.empty())) return;  // mid-save: the tick comes after it
  s.timerNext += interval;
  if (s.timerNext < now) s.timerNext = now + interval;
  uint64_t id = s.id;
  runProcedure(s, [this, id] {
    Session* x = byId(id);
    if (x && x->timer) x->timer->fire();
  });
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
    body();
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
