/*
 * Counts go into a ring of seconds and round trips into a ring of samples; figures() turns both
 * into one snapshot under the mutex the writers take. The counting window runs on the steady
 * clock, so setting the system time does not shift it, while the last error and last good answer
 * carry system time.
 */
#include "host/io/LinkStats.h"

#include <algorithm>

namespace tavrel::io {

namespace {

int64_t epochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t secondOf(LinkStats::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

void LinkStats::add(Counter c, Clock::time_point now) {
  int64_t s = secondOf(now);
  std::lock_guard lock(m_mutex);
  Bucket& b = m_buckets[static_cast<size_t>(s) % kSeconds];
  // Seconds 60 apart share a slot: 125 finds 65 in slot 5 and clears it before counting.
  if (b.second != s) b = Bucket{s, {}};
  ++b.n[c];
}

void LinkStats::roundTrip(double ms) {
  std::lock_guard lock(m_mutex);
  if (m_roundTrips.size() < kRoundTrips) m_roundTrips.push_back(ms);
  else m_roundTrips[m_next] = ms;
  // Advances while filling too, so at 512 samples it is back at 0, the oldest.
  m_next = (m_next + 1) % kRoundTrips;
}

void LinkStats::error(const Reason& why) {
  std::lock_guard lock(m_mutex);
  m_lastError = why;
  m_lastErrorAt = epochMs();
}

void LinkStats::good() {
  std::lock_guard lock(m_mutex);
  m_lastGood = epochMs();
}

LinkDiagnostics LinkStats::figures(bool messages, Clock::time_point now) const {
  int64_t s = secondOf(now);
  std::lock_guard lock(m_mutex);
  std::array<int, kCounters> n{};
  // The current second and the 59 before it.
  for (const Bucket& b : m_buckets)
    if (b.second > s - static_cast<int64_t>(kSeconds) && b.second <= s)
      for (size_t c = 0; c < kCounters; ++c) n[c] += b.n[c];
  LinkDiagnostics d;
  d.known = true;
  d.messages = messages;
  d.requestsPerMinute = n[Requests];
  d.errorsPerMinute = n[Errors];
  d.messagesPerMinute = n[Messages];
  d.commandsPerMinute = n[Commands];
  d.confirmedPerMinute = n[Confirmed];
  d.notConfirmedPerMinute = n[NotConfirmed];
  // Sorting a copy keeps the ring in order of age.
  std::vector<double> rt = m_roundTrips;
  d.roundTrips = static_cast<int>(rt.size());
  if (!rt.empty()) {
    std::sort(rt.begin(), rt.end());
    d.roundTripP50Ms = rt[rt.size() / 2];
    // With 512 samples this is index 506, the median 256.
    d.roundTripP99Ms = rt[std::min(rt.size() - 1, rt.size() * 99 / 100)];
  }
  d.lastError = m_lastError;
  d.lastErrorAt = m_lastError.empty() ? 0 : m_lastErrorAt;
  d.lastGood = m_lastGood;
  return d;
}

}  // namespace tavrel::io
