// The panel's message boxes: shown as a modal dialog in the session's browsers; a nested
// loop keeps timers and other sessions running and this panel's input queued until OK.
#include <algorithm>
#include <cstdio>

#include "host/session/Sessions.h"
#include "platform/system/Services.h"

namespace tavrel::host {

class Sessions::Box : public MessageBox {
 public:
  explicit Box(Sessions& sessions) : m_sessions(sessions) {}
  void show(const std::string& text) override { m_sessions.showBox(text); }

 private:
  Sessions& m_sessions;
};

void Sessions::installMessageBox() { setMessageBox(std::make_shared<Box>(*this)); }

void Sessions::showBox(const std::string& text) {
  Session* s = m_current.get();
  if (!s) {
    std::fprintf(stderr, "tavrel-host: message outside any session: %s\n", text.c_str());
    return;
  }
  uint64_t boxId = m_nextBox++;
  uint64_t sessionId = s->id;
  s->boxes.push_back({boxId, text});
  m_publisher.flush(m_sessions);  // the panel's state up to the box, then the box
  m_publisher.sendTo(*s, {{"t", "msgbox"}, {"id", boxId}, {"text", text}});
  Session* saved = m_current.get();
  m_loop.runNested(
      [&] {
        Session* x = byId(sessionId);
        return !x || x->repliedBoxes.count(boxId) != 0;
      },
      sessionId);
  if (Session* x = byId(sessionId)) {
    x->repliedBoxes.erase(boxId);
    std::erase_if(x->boxes, [&](const PendingBox& b) { return b.id == boxId; });
    m_publisher.sendTo(*x, {{"t", "msgboxClosed"}, {"id", boxId}});
  }
  m_current.enter(saved);  // the nested loop ran other sessions
}

void Sessions::replyBox(uint64_t sessionId, uint64_t boxId) {
  Session* s = byId(sessionId);
  if (!s) return;
  bool open = std::any_of(s->boxes.begin(), s->boxes.end(), [&](const PendingBox& b) { return b.id == boxId; });
  if (!open) return dropped(s, "reply to a message box that is not open");
  s->repliedBoxes.insert(boxId);
}

}  // namespace tavrel::host
