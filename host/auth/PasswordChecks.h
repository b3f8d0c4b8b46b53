// Password checks on a thread of their own: each check takes a while and 64 MiB, so a short
// queue feeds one checker, and a flood of logins is refused instead of piling up.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "host/auth/Users.h"

namespace tavrel::host {

class PasswordChecks {
 public:
  static constexpr size_t kMaxPending = 8;

  PasswordChecks() = default;
  ~PasswordChecks() { stop(); }
  PasswordChecks(const PasswordChecks&) = delete;
  PasswordChecks& operator=(const PasswordChecks&) = delete;

  void start();
  void stop();

  // Queues a check of `password` against `user` (nothing: an unknown name, which costs the
  // same as a wrong password). `done` runs on the checker thread with the verdict. False
  // when the queue is full; `done` is then never called.
  bool submit(std::optional<User> user, std::string password, std::function<void(bool ok)> done);

 private:
  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_jobs;
  bool m_stop = false;
};

}  // namespace tavrel::host
