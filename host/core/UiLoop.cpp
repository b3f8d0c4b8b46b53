#include "host/core/UiLoop.h"
#include "host/log/Log.h"

#include <cstdio>

#include <algorithm>
#include <memory>

namespace tavrel::host {

void UiLoop::post(Task task, uint64_t holdKey) {
  {
    std::lock_guard lock(m_mutex);
    m_queue.push_back({holdKey, std::move(task)});
  }
  m_wake.notify_one();
}

void UiLoop::quit() {
  {
    std::lock_guard lock(m_mutex);
    m_quit = true;
  }
  m_wake.notify_all();
}

bool UiLoop::quitting() const {
  std::lock_guard lock(m_mutex);
  return m_quit;
}

void UiLoop::run() {
  m_uiThread = std::this_thread::get_id();
  while (step({})) {
  }
}

void UiLoop::runNested(const std::function<bool()>& done, uint64_t holdKey) {
  auto it = m_held.insert(holdKey);
  ++m_depth;
  while (!done() && step(done)) {
  }
  --m_depth;
  m_held.erase(it);
  // Input held back for this box may be dispatchable now.
  m_wake.notify_one();
}

void UiLoop::hold(uint64_t key) {
  if (key) m_held.insert(key);
}

void UiLoop::release(uint64_t key) {
  auto it = m_held.find(key);
  if (it == m_held.end()) return;
  m_held.erase(it);
  m_wake.notify_one();
}

void UiLoop::after(std::chrono::milliseconds delay, Task task) {
  auto id = std::make_shared<int>(0);
  *id = addTimer(delay, [this, id, task = std::move(task)] {
    removeTimer(*id);
    task();
  });
}

int UiLoop::addTimer(std::chrono::milliseconds interval, Task task) {
  int id = m_nextTimer++;
  m_timers.push_back({id, interval, Clock::now() + interval, std::move(task)});
  return id;
}

void UiLoop::removeTimer(int id) {
  for (auto& t : m_timers)
    if (t.id == id) t.removed = true;
}

void UiLoop::runTimer(int id) {
  auto find = [&]() -> TimerEntry* {
    for (auto& t : m_timers)
      if (t.id == id) return &t;
    return nullptr;
  };
  TimerEntry* t = find();
  if (!t) return;
  t->running = true;
  Task task = t->task;  // the entry may move while the task runs (timers added inside)
  auto finish = [&] {
    if ((t = find())) {
      t->running = false;
      auto now = Clock::now();
      t->next += t->interval;
      // A loop that fell far behind does not fire a burst of expiries to catch up.
      if (t->next < now) t->next = now + t->interval;
    }
  };
  try {
    task();
  } catch (...) {
    finish();  // a failing timer still fires again at its interval
    throw;
  }
  finish();
}

bool UiLoop::step(const std::function<bool()>& done) {
  // Drop removed timers that are not running.
  m_timers.erase(std::remove_if(m_timers.begin(), m_timers.end(),
                                [](const TimerEntry& t) { return t.removed && !t.running; }),
                 m_timers.end());

  auto now = Clock::now();
  int dueTimer = 0;
  Clock::time_point deadline = now + std::chrono::seconds(1);
  for (auto& t : m_timers) {
    if (t.running || t.removed) continue;
    if (t.next <= now) {
      if (!dueTimer) dueTimer = t.id;
    } else {
      deadline = std::min(deadline, t.next);
    }
  }

  Task message;
  {
    std::unique_lock lock(m_mutex);
    if (m_quit) return false;
    if (!dueTimer) {
      auto ready = [&] {
        if (m_quit) return true;
        return std::any_of(m_queue.begin(), m_queue.end(), [&](const Message& m) { return !held(m.holdKey); });
      };
      if (!m_wake.wait_until(lock, deadline, ready)) return true;  // a timer is due now
      if (m_quit) return false;
    }
    // Timers and messages take turns: after a timer, a waiting message goes first, so that
    // timers that are always due (a loop behind its load) cannot starve input.
    if (!dueTimer || m_lastWasTimer) {
      auto it = std::find_if(m_queue.begin(), m_queue.end(), [&](const Message& m) { return !held(m.holdKey); });
      if (it != m_queue.end()) {
        message = std::move(it->task);
        m_queue.erase(it);
        dueTimer = 0;
      }
    }
  }
  (void)done;
  m_lastWasTimer = dueTimer != 0;
  // Whatever escapes a message or a timer is logged and dropped: one bad input must not end
  // the process for every station.
  try {
    if (dueTimer)
      runTimer(dueTimer);
    else if (message)
      message();
    else
      return true;
  } catch (const std::exception& e) {
    log::line(std::string("dropped a message that failed: ") + e.what());
  } catch (...) {
    log::line("dropped a message that failed");
  }
  try {
    if (m_afterEach) m_afterEach();
  } catch (const std::exception& e) {
    log::line(std::string("sending changes failed: ") + e.what());
  }
  return true;
}

}  // namespace tavrel::host
