// What a process connection told its events: its readings and write outcomes, with a wait for
// what a test expects of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "host/io/Link.h"

namespace tavrel::io {

struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Reading> readings;
  std::vector<WriteOutcome> outcomes;
  Link::Events events() {
    return {[this](Reading r) {
              std::lock_guard l(m);
              readings.push_back(std::move(r));
              cv.notify_all();
            },
            [this](WriteOutcome o) {
              std::lock_guard l(m);
              outcomes.push_back(std::move(o));
              cv.notify_all();
            }};
  }
  template <class P>
  bool waitFor(P pred, std::chrono::milliseconds ms = std::chrono::seconds(5)) {
    std::unique_lock l(m);
    return cv.wait_for(l, ms, [&] { return pred(); });
  }
  Quality zone(int z) {  // with the lock held
    if (readings.empty() || !readings.back().connected) return Quality::NoConnection;
    return readings.back().zones[static_cast<size_t>(z - 1)].quality;
  }
};

}  // namespace tavrel::io
