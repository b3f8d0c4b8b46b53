#include "host/screens/CostlyWork.h"

#include <algorithm>
#include <exception>

#include "host/log/Log.h"

namespace tavrel::screens {

CostlyWork::CostlyWork(int threads) {
  for (int i = 0; i < std::max(threads, 1); ++i) m_threads.emplace_back([this] { serve(); });
}

CostlyWork::~CostlyWork() {
  {
    std::lock_guard lock(m_mutex);
    m_stop = true;
    m_waiting.clear();
  }
  m_wake.notify_all();
  for (auto& t : m_threads) t.join();
}

CostlyWork::Queued CostlyWork::submit(const std::string& client, uint64_t station, Job job, Job dropped) {
  Job replaced;
  {
    std::lock_guard lock(m_mutex);
    auto mine = std::find_if(m_waiting.begin(), m_waiting.end(), [&](const Waiting& w) { return w.station == station; });
    if (mine != m_waiting.end()) {
      // It keeps its place in the line; only the newest request is worth answering.
      replaced = std::move(mine->dropped);
      mine->job = std::move(job);
      mine->dropped = std::move(dropped);
    } else {
      if (m_waiting.size() >= kMaxWaiting) return Queued::full;
      m_waiting.push_back({client, station, std::move(job), std::move(dropped)});
    }
  }
  m_wake.notify_one();
  if (replaced) replaced();
  return replaced ? Queued::replaced : Queued::yes;
}

void CostlyWork::forget(uint64_t station) {
  std::lock_guard lock(m_mutex);
  std::erase_if(m_waiting, [&](const Waiting& w) { return w.station == station; });
  if (m_waiting.empty() && m_runningStations.empty()) m_idle.notify_all();
}

bool CostlyWork::waitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  return m_idle.wait_for(lock, timeout, [&] { return m_waiting.empty() && m_runningStations.empty(); });
}

void CostlyWork::serve() {
  for (;;) {
    Waiting next;
    {
      std::unique_lock lock(m_mutex);
      // The next job: of a station with none running, from the client with the fewest
      // running and, among those, the one served longest ago; the oldest of its jobs first.
      auto pick = [&] {
        auto best = m_waiting.end();
        for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it) {
          if (m_runningStations.count(it->station)) continue;
          if (best == m_waiting.end()) {
            best = it;
            continue;
          }
          auto rank = [&](const Waiting& w) {
            auto r = m_runningClients.find(w.client);
            auto l = m_lastServed.find(w.client);
            return std::make_pair(r == m_runningClients.end() ? 0 : r->second, l == m_lastServed.end() ? 0 : l->second);
          };
          if (rank(*it) < rank(*best)) best = it;
        }
        return best;
      };
      auto it = m_waiting.end();
      m_wake.wait(lock, [&] { return m_stop || (it = pick()) != m_waiting.end(); });
      if (m_stop) return;
      next = std::move(*it);
      m_waiting.erase(it);
      ++m_runningStations[next.station];
      ++m_runningClients[next.client];
      m_lastServed[next.client] = ++m_turn;
      // Clients seen long ago need no turn number: the table stays as large as the line.
      if (m_lastServed.size() > 4 * kMaxWaiting)
        std::erase_if(m_lastServed, [&](const auto& e) { return e.second + 2 * kMaxWaiting < m_turn; });
    }
    try {
      next.job();
    } catch (const std::exception& e) {
      host::log::line(std::string("a costly request failed: ") + e.what());
    } catch (...) {
      host::log::line("a costly request failed");
    }
    {
      std::lock_guard lock(m_mutex);
      if (--m_runningStations[next.station] == 0) m_runningStations.erase(next.station);
      if (--m_runningClients[next.client] == 0) m_runningClients.erase(next.client);
      if (m_waiting.empty() && m_runningStations.empty()) m_idle.notify_all();
    }
    // A station whose job ended may have the next one waiting.
    m_wake.notify_all();
  }
}

}  // namespace tavrel::screens
