// The UI loop: order of messages, timers, and the nested loop of a message box.
#include "host/core/UiLoop.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using tavrel::host::UiLoop;

namespace {

// Runs the loop on the calling thread with a guard that ends it after a while.
void runFor(UiLoop& loop, std::chrono::milliseconds limit) {
  loop.addTimer(limit, [&] { loop.quit(); });
  loop.run();
}

}  // namespace

TEST(UiLoop, RunsMessagesFromOtherThreadsInOrderOnItsThread) {
  UiLoop loop;
  std::vector<int> seen;
  std::thread::id uiThread;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) loop.post([&, i] { seen.push_back(i); uiThread = std::this_thread::get_id(); });
    loop.post([&] { loop.quit(); });
  });
  loop.run();
  poster.join();
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i);
  EXPECT_EQ(uiThread, std::this_thread::get_id());
}

TEST(UiLoop, AfterEachRunsAfterEveryMessage) {
  UiLoop loop;
  std::string trace;
  loop.afterEach([&] { trace += "|"; });
  loop.post([&] { trace += "a"; });
  loop.post([&] { trace += "b"; });
  loop.post([&] { loop.quit(); });
  loop.run();
  EXPECT_EQ(trace.substr(0, 4), "a|b|");
}

TEST(UiLoop, TimerRepeatsAtItsInterval) {
  UiLoop loop;
  int ticks = 0;
  loop.addTimer(20ms, [&] { ++ticks; });
  runFor(loop, 210ms);
  EXPECT_GE(ticks, 5);
  EXPECT_LE(ticks, 11);
}

TEST(UiLoop, RemovedTimerStops) {
  UiLoop loop;
  int ticks = 0;
  int id = 0;
  id = loop.addTimer(10ms, [&] {
    if (++ticks == 3) loop.removeTimer(id);
  });
  runFor(loop, 150ms);
  EXPECT_EQ(ticks, 3);
}

// Two timers that take longer than their interval: one of them is always due. Messages
// still get every other turn instead of waiting until the timers stop.
TEST(UiLoop, TimersAndMessagesTakeTurns) {
  UiLoop loop;
  std::string trace;
  std::vector<int> busy;
  for (int i = 0; i < 2; ++i)
    busy.push_back(loop.addTimer(1ms, [&] {
      trace += "T";
      std::this_thread::sleep_for(3ms);
    }));
  std::this_thread::sleep_for(5ms);  // the timers are due before the messages come
  for (char c : std::string("abc")) loop.post([&, c] { trace += c; });
  loop.post([&] {
    for (int id : busy) loop.removeTimer(id);
    loop.quit();
  });
  // A loop whose messages starve (its timers too) is ended from outside.
  std::thread guard([&] {
    std::this_thread::sleep_for(500ms);
    loop.quit();
  });
  loop.run();
  guard.join();
  EXPECT_EQ(trace.substr(0, 6), "TaTbTc");
}

// A message box of session 7: its input waits, other input, timers and the reply go on.
TEST(UiLoop, NestedLoopHoldsItsSessionsInputUntilItEnds) {
  UiLoop loop;
  std::vector<std::string> trace;
  bool replied = false;
  int ticks = 0;
  loop.addTimer(5ms, [&] { ++ticks; });
  std::thread replier;
  loop.post(
      [&] {
        trace.push_back("box opens");
        loop.post([&] { trace.push_back("session 7 input"); loop.quit(); }, 7);
        loop.post([&] { trace.push_back("session 8 input"); }, 8);
        loop.post([&] { trace.push_back("network"); });
        replier = std::thread([&] {
          std::this_thread::sleep_for(60ms);
          loop.post([&] { trace.push_back("reply"); replied = true; });
        });
        int ticksBefore = ticks;
        loop.runNested([&] { return replied; }, 7);
        trace.push_back(ticks > ticksBefore ? "timers ran" : "no timers");
        trace.push_back("box closed");
      },
      7);
  loop.run();
  replier.join();
  std::vector<std::string> expected = {"box opens", "session 8 input", "network", "reply",
                                       "timers ran", "box closed", "session 7 input"};
  EXPECT_EQ(trace, expected);
}

TEST(UiLoop, TimerIsNotReenteredByItsOwnNestedLoop) {
  UiLoop loop;
  int depth = 0, maxDepth = 0, calls = 0;
  bool replied = false;
  std::thread replier;
  loop.addTimer(5ms, [&] {
    ++calls;
    ++depth;
    maxDepth = std::max(maxDepth, depth);
    if (calls == 1) {
      replier = std::thread([&] {
        std::this_thread::sleep_for(50ms);
        loop.post([&] { replied = true; });
      });
      loop.runNested([&] { return replied; }, 1);
    }
    --depth;
  });
  runFor(loop, 150ms);
  replier.join();
  EXPECT_EQ(maxDepth, 1);
  EXPECT_GE(calls, 2);
}

TEST(UiLoop, QuitEndsNestedLoops) {
  UiLoop loop;
  bool returned = false;
  loop.post([&] {
    loop.post([&] { loop.quit(); });
    loop.runNested([] { return false; }, 3);
    returned = true;
  });
  loop.run();
  EXPECT_TRUE(returned);
}
