#include "host/auth/PasswordChecks.h"

#include <algorithm>

namespace tavrel::host {

void PasswordChecks::start() {
  if (m_thread.joinable()) return;
  {
    std::lock_guard lock(m_mutex);
    m_stop = false;
  }
  m_thread = std::thread([this] {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [&] { return m_stop || !m_jobs.empty(); });
        if (m_stop) return;
        // The oldest job of a client other than the one served last, when there is one.
        auto next = std::find_if(m_jobs.begin(), m_jobs.end(), [&](const Job& j) { return j.client != m_lastClient; });
        if (next == m_jobs.end()) next = m_jobs.begin();
        m_lastClient = next->client;
        job = std::move(next->run);
        m_jobs.erase(next);
      }
      job();
    }
  });
}

void PasswordChecks::stop() {
  {
    std::lock_guard lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

bool PasswordChecks::queue(const std::string& client, std::function<void()> run) {
  {
    std::lock_guard lock(m_mutex);
    if (m_jobs.size() >= kMaxPending) return false;
    auto mine = std::count_if(m_jobs.begin(), m_jobs.end(), [&](const Job& j) { return j.client == client; });
    if (static_cast<size_t>(mine) >= kPerClient) return false;
    // The last places are kept for clients with nothing waiting: a flood from many addresses
    // leaves room for a login from another.
    if (mine > 0 && m_jobs.size() + kKeptForNewClients >= kMaxPending) return false;
    m_jobs.push_back({client, std::move(run)});
  }
  m_wake.notify_one();
  return true;
}

bool PasswordChecks::submit(const std::string& client, std::optional<User> user, std::string password,
                            std::function<void(bool ok)> done) {
  return queue(client, [user = std::move(user), password = std::move(password), done = std::move(done)] {
    // Unknown users cost the same as a wrong password.
    static const User probe{"", 0, UserStore::hash(randomPassword())};
    bool ok = UserStore::verify(user ? *user : probe, password) && user.has_value();
    done(ok);
  });
}

bool PasswordChecks::submitChange(const std::string& client, User user, std::string old, std::string fresh,
                                  std::function<void(bool ok, std::string hash)> done) {
  return queue(client, [user = std::move(user), old = std::move(old), fresh = std::move(fresh), done = std::move(done)] {
    if (!UserStore::verify(user, old)) return done(false, {});
    done(true, UserStore::hash(fresh));
  });
}

}  // namespace tavrel::host
