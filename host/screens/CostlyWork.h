// Costly requests of the stations (trends read from the history, the set-point sheet's
// limits) on threads of their own, so that the UI thread only hands them over and sends the
// answers. A station has at most one request running and one waiting; a newer request
// replaces the one waiting, and clients (addresses) take turns, so that one flooding client
// costs the others at most one request's time per thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::screens {

class CostlyWork {
 public:
  using Job = std::function<void()>;  // runs on a worker thread; hands its answer back itself
  static constexpr std::size_t kMaxWaiting = 256;  // requests waiting in all

  explicit CostlyWork(int threads = 2);
  ~CostlyWork();
  CostlyWork(const CostlyWork&) = delete;
  CostlyWork& operator=(const CostlyWork&) = delete;

  enum class Queued { yes, replaced, full };
  // Queues a job of `station` (of client `client`). A job of the station still waiting is
  // replaced (its `dropped` runs, on the calling thread); full: nothing queued, too many wait.
  Queued submit(const std::string& client, uint64_t station, Job job, Job dropped = {});
  // The station is gone: its waiting job goes without running.
  void forget(uint64_t station);
  // Waits until no job waits or runs (tests, shutdown); false when the time ran out.
  bool waitIdle(std::chrono::milliseconds timeout);

 private:
  struct Waiting {
    std::string client;
    uint64_t station;
    Job job, dropped;
  };
  void serve();

  std::mutex m_mutex;
  std::condition_variable m_wake, m_idle;
  std::deque<Waiting> m_waiting;
  std::map<uint64_t, int> m_runningStations;      // station -> its job runs
  std::map<std::string, int> m_runningClients;     // client -> its jobs running
  std::map<std::string, uint64_t> m_lastServed;    // client -> turn it was last served in
  uint64_t m_turn = 0;
  bool m_stop = false;
  std::vector<std::thread> m_threads;
};

}  // namespace tavrel::screens
