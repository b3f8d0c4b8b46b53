// The brakes for floods: waits after failed logins, per name and per address, and rates per key.
#include "host/auth/Throttle.h"

#include <gtest/gtest.h>

using namespace tavrel::host;
using namespace std::chrono_literals;

TEST(LoginBackoff, WaitsDoubleAfterTheFreeFailures) {
  LoginBackoff b;  // 3 free, then 1 s doubling up to 5 min
  auto t = ThrottleClock::now();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(b.wait("service", "10.0.0.9", t), ThrottleClock::duration::zero());
    b.failed("service", "10.0.0.9", t);
  }
  EXPECT_EQ(b.wait("service", "10.0.0.9", t), ThrottleClock::duration::zero());
  b.failed("service", "10.0.0.9", t);
  EXPECT_EQ(b.wait("service", "10.0.0.9", t), ThrottleClock::duration(1s));
  b.failed("service", "10.0.0.9", t);
  EXPECT_EQ(b.wait("service", "10.0.0.9", t), ThrottleClock::duration(2s));
  for (int i = 0; i < 20; ++i) b.failed("service", "10.0.0.9", t);
  EXPECT_EQ(b.wait("service", "10.0.0.9", t), ThrottleClock::duration(5min));
  EXPECT_EQ(b.wait("service", "10.0.0.9", t + 5min), ThrottleClock::duration::zero());
}

TEST(LoginBackoff, AFloodAgainstANameDoesNotLockItsOwnerOut) {
  LoginBackoff b;
  auto t = ThrottleClock::now();
  for (int i = 0; i < 10; ++i) b.failed("service", "10.0.0.66", t);
  // The guesser waits, for any name; the name waits for any address that failed too.
  EXPECT_GT(b.wait("service", "10.0.0.66", t), ThrottleClock::duration::zero());
  EXPECT_GT(b.wait("anna", "10.0.0.66", t), ThrottleClock::duration::zero());
  b.failed("anna", "10.0.0.7", t);
  EXPECT_GT(b.wait("service", "10.0.0.7", t), ThrottleClock::duration::zero());
  // An address that never failed gets its try at once.
  EXPECT_EQ(b.wait("service", "10.0.0.5", t), ThrottleClock::duration::zero());
  // A success clears the name, not the address of the guesser.
  b.succeeded("service", "10.0.0.5");
  b.succeeded("service", "10.0.0.66");
  EXPECT_GT(b.wait("service", "10.0.0.66", t), ThrottleClock::duration::zero());
}

TEST(RateByKey, ABurstThenTheRatePerKey) {
  RateByKey r(2, 5, 3);
  auto t = ThrottleClock::now();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(r.take("a", t), ThrottleClock::duration::zero());
  EXPECT_GT(r.take("a", t), ThrottleClock::duration::zero());
  EXPECT_EQ(r.take("b", t), ThrottleClock::duration::zero()) << "another key has its own";
  EXPECT_EQ(r.take("a", t + 600ms), ThrottleClock::duration::zero());
  // More keys than kept: the table stays bounded and still answers.
  for (int i = 0; i < 100; ++i) r.take("k" + std::to_string(i), t);
  EXPECT_EQ(r.take("fresh", t), ThrottleClock::duration::zero());
}
