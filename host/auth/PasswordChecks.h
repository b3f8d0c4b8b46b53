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
  static constexpr size_t kMaxPending = 64;
  static constexpr size_t kPerClient = 2;  // checks one client address may have waiting

  PasswordChecks() = default;
  ~PasswordChecks() { stop(); }
  PasswordChecks(const PasswordChecks&) = delete;
  PasswordChecks& operator=(const PasswordChecks&) = delete;

  void start();
  void stop();

  // Queues a check of `password` against `user` (nothing: an unknown name, which costs the
  // same as a wrong password). `done` runs on the checker thread with the verdict. False
  // when the queue is full or `client` has its share waiting; `done` is then never called.
  // Clients take turns, so a flood from some addresses delays a login from another by at
  // most one check per flooding address.
  bool submit(const std::string& client, std::optional<User> user, std::string password,
              std::function<void(bool ok)> done);

 private:
  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  struct Job {
    std::string client;
    std::function<void()> run;
  };
  std::deque<Job> m_jobs;
  std::string m_lastClient;
  bool m_stop = false;
};

}  // namespace tavrel::host
