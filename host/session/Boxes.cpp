// The panel's message boxes: shown as a modal dialog in the session's browsers. The
// session's procedure waits on its own stack until OK, its input queued; timers and the
// other sessions go on, and each box closes when its own OK comes, in any order.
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

namespace {

bool framed(const std::string& text, const std::string& head, const std::string& tail) {
  return text.size() >= head.size() + tail.size() && text.compare(0, head.size(), head) == 0 &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// What the operator reads of a box: a missing picture or file is told in the station's
// language without the server's paths (those go to the log), and a missing picture only once
// per panel rather than once per control. Empty: no box.
std::string Sessions::operatorText(Session& s, const std::string& text) {
  bool picture = framed(text, "Picture '", "' can not be loaded !");
  bool file = !picture && framed(text, "File '", "' can not be loaded !");
  if (!picture && !file) return text;
  std::fprintf(stderr, "tavrel-host: session %llu: %s\n", static_cast<unsigned long long>(s.id), text.c_str());
  if (picture) {
    if (s.pictureMissing) return "";
    s.pictureMissing = true;
  }
  const char* fallback = picture ? "A picture of the installation is missing; the server's log names it."
                                 : "A file of the installation is missing; the server's log names it.";
  return textStore().lookup(picture ? "Standard.15010" : "Standard.15011").value_or(fallback);
}

void Sessions::showBox(const std::string& raw) {
  Session* s = m_current.get();
  if (!s) {
    std::fprintf(stderr, "tavrel-host: message outside any session: %s\n", raw.c_str());
    return;
  }
  const std::string text = operatorText(*s, raw);
  if (text.empty()) return;
  uint64_t boxId = m_nextBox++;
  uint64_t sessionId = s->id;
  s->boxes.push_back({boxId, text});
  m_publisher.flush(m_sessions);  // the panel's state up to the box, then the box
  m_publisher.sendTo(*s, {{"t", "msgbox"}, {"id", boxId}, {"text", s->level() >= 5 ? text : Publisher::withoutPaths(text)}});
  auto answered = [&] {
    Session* x = byId(sessionId);
    return !x || x->repliedBoxes.count(boxId) != 0;
  };
  if (insideProcedure(*s)) {
    // Only this session's procedure waits; the loop resumes it when this box's OK comes.
    while (!answered()) waitInProcedure(*byId(sessionId));
  } else {
    // Not on a stack of its own (no procedure of this host does this): a nested loop.
    Session* saved = m_current.get();
    m_loop.runNested(answered, sessionId);
    m_current.enter(saved);
  }
  if (Session* x = byId(sessionId)) {
    x->repliedBoxes.erase(boxId);
    std::erase_if(x->boxes, [&](const PendingBox& b) { return b.id == boxId; });
    m_publisher.sendTo(*x, {{"t", "msgboxClosed"}, {"id", boxId}});
  }
}

void Sessions::replyBox(uint64_t sessionId, uint64_t boxId) {
  Session* s = byId(sessionId);
  if (!s) return;
  bool open = std::any_of(s->boxes.begin(), s->boxes.end(), [&](const PendingBox& b) { return b.id == boxId; });
  if (!open) return dropped(s, "reply to a message box that is not open");
  s->repliedBoxes.insert(boxId);
  resumeProcedure(sessionId);
}

}  // namespace tavrel::host
