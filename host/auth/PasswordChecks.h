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

#include "host/auth/Throttle.h"
#include "host/auth/Users.h"

namespace tavrel::host {

class PasswordChecks {
 public:
  static constexpr size_t kMaxPending = 64;
  static constexpr size_t kPerClient = 2;  // checks one client address may have waiting
  static constexpr size_t kKeptForNewClients = 16;  // places only a client with none waiting takes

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
  // A user's own password change: checks `old` and, when it is right, hashes `fresh`. `done`
  // runs on the checker thread with the verdict and the new hash (empty when `old` was
  // wrong). Queued and refused as submit() is.
  bool submitChange(const std::string& client, User user, std::string old, std::string fresh,
                    std::function<void(bool ok, std::string hash)> done);

  // The growing wait after wrong passwords, per account and per client address, shared by
  // the logins and the password changes. UI thread only.
  LoginBackoff& backoff() { return m_backoff; }

 private:
  bool queue(const std::string& client, std::function<void()> run);
  LoginBackoff m_backoff;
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
