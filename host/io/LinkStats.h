// A link's figures for the connection diagnostics, kept by its thread and read from any
// other: counts over the last minute in one-second buckets (a flood costs no memory), the
// last round trips for their percentiles, the last error and the last good answer.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "host/io/Link.h"

namespace tavrel::io {

class LinkStats {
 public:
  enum Counter { Requests, Errors, Messages, Commands, Confirmed, NotConfirmed, kCounters };
  using Clock = std::chrono::steady_clock;

  void add(Counter c, Clock::time_point now = Clock::now());
  void roundTrip(double ms);
  void error(const Reason& why);
  void good();  // a good poll or a message from the controller
  // The figures as of now; `messages` says which kind of link they are of.
  LinkDiagnostics figures(bool messages, Clock::time_point now = Clock::now()) const;

 private:
  static constexpr size_t kSeconds = 60;
  static constexpr size_t kRoundTrips = 512;
  mutable std::mutex m_mutex;
  struct Bucket {
    int64_t second = -1;
    std::array<int, kCounters> n{};
  };
  std::array<Bucket, kSeconds> m_buckets{};
  std::vector<double> m_roundTrips;
  size_t m_next = 0;
  Reason m_lastError;
  int64_t m_lastErrorAt = 0, m_lastGood = 0;
};

}  // namespace tavrel::io
