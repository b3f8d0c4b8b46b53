// A session's panel: built from the component module with the session's client-local
// variables; its timer goes to the pump (PanelTimers).
#include <functional>

#include "host/core/PanelView.h"
#include "host/log/Log.h"
#include "host/session/Sessions.h"
#include "platform/controls/Controls.h"

namespace tavrel::host {

namespace {

const char* const kLevelVar = "Ch-1.intern<.passwort>";
const char* const kArabicVar = "Ch-1.param_client<.arabisch>";
const char* const kMachineVar = "Ch-1.intern<.aktuelle_maschine>";

}  // namespace

void Sessions::dropPanel(Session& s) {
  m_timers.drop(s);
  if (!s.panel) return;
  SessionScope scope(m_current, &s);
  s.timer = nullptr;
  s.panel->UserControl_Terminate();
  s.panel.reset();
}

void Sessions::buildPanel(Session& s) {
  // Never under a procedure that waits: the new panel comes when it has ended.
  if (s.busy() && !m_procedures.inside(s)) return s.owe(Due::rebuild);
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

  s.due = Due::nothing;  // the new panel reads the machine as it is
  uint64_t id = s.id;
  s.pictureMissing = false;
  try {
    s.panel = m_module.create();
  } catch (const std::exception& e) {
    log::session(s.id, std::string("the panel failed to start: ") + e.what());
  }
  s.timer = s.panel ? findControl<vb::Timer>(*s.panel, "Timer") : nullptr;
  s.timerWasEnabled = false;
  m_publisher.watch(s);
  // Its first display may show boxes: the caller (a login's answer, a snapshot) goes on.
  if (s.panel)
    m_procedures.run(s, [this, id] {
      Session* x = byId(id);
      if (!x || !x->panel) return;
      try {
        x->panel->UserControl_Initialize();
        x->panel->UserControl_Show();
      } catch (const std::exception& e) {
        log::session(id, std::string("the panel failed to start: ") + e.what());
      }
      // The first display shows live values at once, not the design's placeholders for a second.
      m_timers.refreshNow(*x);
    });
  m_timers.schedule(s);
}

}  // namespace tavrel::host
