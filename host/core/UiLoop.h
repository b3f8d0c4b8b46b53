// The host's user-interface thread: one queue of messages (browser input, timer expiries,
// the simulated machine's steps) dispatched one at a time, each to completion.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tavrel::host {

class UiLoop {
 public:
  using Task = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  // Queues a message from any thread. A message with a non-zero hold key is panel input of
  // that session: a nested loop opened for the same key keeps it queued until it ends.
  void post(Task task, uint64_t holdKey = 0);

  // Dispatches messages and timers on the calling thread (which becomes the UI thread)
  // until quit().
  void run();
  void quit();
  bool quitting() const;

  // A nested loop (a modal message box): dispatches timers and messages until done()
  // answers true or the loop quits; messages carrying holdKey stay queued, in order.
  void runNested(const std::function<bool()>& done, uint64_t holdKey);
  int nestingDepth() const { return m_depth; }

  // Keeps the messages of a hold key queued, in order, until as many release() calls (a
  // session whose procedure waits on a stack of its own).
  void hold(uint64_t key);
  void release(uint64_t key);

  // Runs a task once, after a delay, on the UI thread.
  void after(std::chrono::milliseconds delay, Task task);

  // A repeating timer on the UI thread; it is never re-entered while its callback runs
  // (a callback that opens a nested loop does not see its own timer fire inside it).
  int addTimer(std::chrono::milliseconds interval, Task task);
  void removeTimer(int id);

  // Called after every dispatched message or timer expiry (the host sends what changed).
  void afterEach(Task hook) { m_afterEach = std::move(hook); }

  bool onUiThread() const { return std::this_thread::get_id() == m_uiThread; }

 private:
  struct Message {
    uint64_t holdKey;
    Task task;
  };
  struct TimerEntry {
    int id;
    std::chrono::milliseconds interval;
    Clock::time_point next;
    Task task;
    bool running = false;
    bool removed = false;
  };
  // Runs one due timer or one dispatchable message; waits up to the next deadline when
  // there is none. Returns false only when the loop quits.
  bool step(const std::function<bool()>& done);
  bool held(uint64_t key) const { return key != 0 && m_held.count(key) != 0; }
  void runTimer(int id);

  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<Message> m_queue;
  bool m_quit = false;

  // UI thread only.
  std::vector<TimerEntry> m_timers;
  std::multiset<uint64_t> m_held;
  int m_nextTimer = 1;
  int m_depth = 0;
  Task m_afterEach;
  bool m_lastWasTimer = false;
  std::thread::id m_uiThread;
};

}  // namespace tavrel::host
