// A session's panel: built from the component module with the session's client-local
// variables, and its own timer pumped on the UI loop.
#include <cstdio>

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
  dropPanel(s);
  s.local = ProcessImage();
  for (const auto& [name, value] : m_services.image().variables())
    if (ProcessImage::isClientLocal(name)) s.local.declare(name, value);
  s.local.declare(kLevelVar, Variant(static_cast<int16_t>(s.level)));
  s.local.declare(kArabicVar, Variant(textStore().rightToLeft(s.lang)));

  SessionScope scope(m_current, &s);
  s.dispatching = true;
  try {
    s.panel = m_module.create();
    s.panel->UserControl_Initialize();
    s.panel->UserControl_Show();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavrel-host: session %llu: the panel failed to start: %s\n",
                 static_cast<unsigned long long>(s.id), e.what());
  }
  s.timer = s.panel ? findControl<vb::Timer>(*s.panel, "Timer") : nullptr;
  s.timerWasEnabled = false;
  // The first display shows live values at once, not the design's placeholders for a second.
  refreshNow(s);
  s.dispatching = false;
  uint64_t id = s.id;
  s.pump = m_loop.addTimer(kPumpInterval, [this, id] {
    if (Session* x = byId(id)) pumpTimer(*x);
  });
}

// Runs the panel's refresh now (after the first display and a page switch), and counts the
// next tick from here.
void Sessions::refreshNow(Session& s) {
  if (!s.timer || !s.panel || !s.timer->Enabled()) return;
  SessionScope scope(m_current, &s);
  try {
    s.timer->fire();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavrel-host: session %llu: refresh failed: %s\n", static_cast<unsigned long long>(s.id),
                 e.what());
  }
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
  s.timerNext += interval;
  if (s.timerNext < now) s.timerNext = now + interval;
  SessionScope scope(m_current, &s);
  s.timer->fire();
}

}  // namespace tavrel::host
