#include "host/session/Procedures.h"

#include <algorithm>

#include "host/core/Fiber.h"
#include "host/log/Log.h"
#include "platform/system/Services.h"

namespace tavrel::host {

// The panel's message boxes go to the session whose procedure shows them.
class Procedures::Box : public MessageBox {
 public:
  explicit Box(Procedures& procedures) : m_procedures(procedures) {}
  void show(const std::string& text) override { m_procedures.showBox(text); }

 private:
  Procedures& m_procedures;
};

Procedures::Procedures(Registry& registry, UiLoop& loop, CurrentSession& current, Publisher& publisher)
    : m_registry(registry), m_loop(loop), m_current(current), m_publisher(publisher) {
  setMessageBox(std::make_shared<Box>(*this));
}

Procedures::~Procedures() { setMessageBox(nullptr); }

bool Procedures::inside(const Session& s) const {
  return !s.procedures.empty() && Fiber::current() == s.procedures.back().get();
}

void Procedures::run(Session& s, std::function<void()> body) {
  if (onActive) onActive(s);
  if (inside(s)) return body();  // a procedure calling another: same stack
  uint64_t id = s.id;
  s.procedures.push_back(std::make_unique<Fiber>([this, id, body = std::move(body)] {
    SessionScope scope(m_current, m_registry.byId(id));
    // Nothing thrown may cross the edge of the stack: a slip ends this procedure only. (The
    // unwinding of a fiber that is destroyed is no std::exception and passes.)
    try {
      body();
    } catch (const std::exception& e) {
      log::session(id, std::string("a procedure failed: ") + e.what());
    }
  }));
  // A tick on top of a waiting procedure runs with the session's input still held.
  if (s.stage == Stage::idle) s.stage = Stage::running;
  else if (s.holdsInput()) s.stage = Stage::holding;
  resume(id);
}

// Resumes the session's innermost procedure; each one re-checks what it waits for, so a
// resume it did not wait for costs one look.
void Procedures::resume(uint64_t sessionId) {
  for (;;) {
    Session* s = m_registry.byId(sessionId);
    if (!s || s->procedures.empty()) return;
    Fiber* top = s->procedures.back().get();
    if (top->running()) return;
    if (s->stage == Stage::box || s->stage == Stage::database) s->stage = Stage::holding;
    if (onActive) onActive(*s);
    Session* saved = m_current.get();
    bool ended = top->resume();
    m_current.enter(saved);
    if (!(s = m_registry.byId(sessionId))) return;
    if (!ended) return;  // it waits again (wait() set the stage)
    s->procedures.pop_back();
    if (s->procedures.empty()) {
      if (s->holdsInput()) m_loop.release(sessionId);
      s->stage = Stage::idle;
      if (onIdle) onIdle(*s);
      return;
    }
    // The one below may have been answered meanwhile.
  }
}

void Procedures::wait(Session& s, Stage why) {
  if (!inside(s)) return;
  // The first wait holds the session's input until its last procedure has ended.
  if (s.stage == Stage::running) m_loop.hold(s.id);
  s.stage = why;
  Fiber* f = s.procedures.back().get();
  uint64_t id = s.id;
  f->suspend();
  m_current.enter(m_registry.byId(id));  // whoever resumed it had another session current
}

bool Procedures::pause(std::chrono::milliseconds delay) {
  Session* s = m_current.get();
  if (!s || !inside(*s)) return false;
  uint64_t id = s->id;
  auto until = Session::Clock::now() + delay;
  m_loop.after(delay, [this, id] { resume(id); });
  while (Session::Clock::now() < until) wait(*m_registry.byId(id), Stage::database);
  return true;
}

// --- message boxes -------------------------------------------------------------------------

namespace {

bool framed(const std::string& text, const std::string& head, const std::string& tail) {
  return text.size() >= head.size() + tail.size() && text.compare(0, head.size(), head) == 0 &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// What the operator reads of a box: a missing picture or file is told in the station's
// language without the server's paths (those go to the log), and a missing picture only once
// per panel rather than once per control. Empty: no box.
std::string Procedures::operatorText(Session& s, const std::string& text) {
  bool picture = framed(text, "Picture '", "' can not be loaded !");
  bool file = !picture && framed(text, "File '", "' can not be loaded !");
  if (!picture && !file) return text;
  log::session(s.id, text);
  if (picture) {
    if (s.pictureMissing) return "";
    s.pictureMissing = true;
  }
  const char* fallback = picture ? "A picture of the installation is missing; the server's log names it."
                                 : "A file of the installation is missing; the server's log names it.";
  return textStore().lookup(picture ? "Standard.15010" : "Standard.15011").value_or(fallback);
}

void Procedures::showBox(const std::string& raw) {
  Session* s = m_current.get();
  if (!s) {
    log::line("message outside any session: " + raw);
    return;
  }
  const std::string text = operatorText(*s, raw);
  if (text.empty()) return;
  open(text, {});
}

int Procedures::ask(const std::string& text, std::vector<std::string> answers) {
  if (!m_current.get()) {
    log::line("question outside any session: " + text);
    return -1;
  }
  return open(text, std::move(answers));
}

// Shows the box in the current session's browsers and waits for its answer.
int Procedures::open(const std::string& text, std::vector<std::string> answers) {
  Session* s = m_current.get();
  uint64_t boxId = m_nextBox++;
  uint64_t sessionId = s->id;
  nlohmann::json msg = {{"t", "msgbox"}, {"id", boxId}, {"text", s->level() >= 5 ? text : Publisher::withoutPaths(text)}};
  if (!answers.empty()) msg["answers"] = answers;
  s->boxes.push_back({boxId, text, std::move(answers)});
  m_publisher.flush(m_registry);  // the panel's state up to the box, then the box
  m_publisher.sendTo(*s, msg);
  auto answered = [&] {
    Session* x = m_registry.byId(sessionId);
    return !x || x->repliedBoxes.count(boxId) != 0;
  };
  if (inside(*s)) {
    // Only this session's procedure waits; the loop resumes it when this box's answer comes.
    while (!answered()) wait(*m_registry.byId(sessionId), Stage::box);
  } else {
    // Not on a stack of its own (no procedure of this host does this): a nested loop.
    Session* saved = m_current.get();
    m_loop.runNested(answered, sessionId);
    m_current.enter(saved);
  }
  int answer = -1;
  if (Session* x = m_registry.byId(sessionId)) {
    answer = x->repliedBoxes[boxId];
    x->repliedBoxes.erase(boxId);
    std::erase_if(x->boxes, [&](const PendingBox& b) { return b.id == boxId; });
    m_publisher.sendTo(*x, {{"t", "msgboxClosed"}, {"id", boxId}});
  }
  return answer;
}

bool Procedures::replyBox(uint64_t sessionId, uint64_t boxId, int answer) {
  Session* s = m_registry.byId(sessionId);
  if (!s) return false;
  auto box = std::find_if(s->boxes.begin(), s->boxes.end(), [&](const PendingBox& b) { return b.id == boxId; });
  if (box == s->boxes.end()) return false;
  int choices = std::max<int>(1, static_cast<int>(box->answers.size()));
  if (answer != kNobody && (answer < 0 || answer >= choices)) return false;
  s->repliedBoxes[boxId] = answer;
  resume(sessionId);
  return true;
}

}  // namespace tavrel::host
