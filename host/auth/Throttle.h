// Brakes for floods from outside: a rate per client address, and the growing wait after
// failed logins per account and per client address. UI thread only; memory stays bounded
// however many addresses or names come.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

namespace tavrel::host {

using ThrottleClock = std::chrono::steady_clock;

// A token bucket per key: take() answers how long the key has to wait; zero: go ahead.
class RateByKey {
 public:
  RateByKey(double perSecond, double burst, std::size_t maxKeys = 4096)
      : m_rate(perSecond), m_burst(burst), m_maxKeys(maxKeys) {}
  ThrottleClock::duration take(const std::string& key, ThrottleClock::time_point now = ThrottleClock::now());

 private:
  struct Bucket {
    double tokens;
    ThrottleClock::time_point last;
  };
  double m_rate, m_burst;
  std::size_t m_maxKeys;
  std::map<std::string, Bucket> m_buckets;
};

// After a few free failures, each failed login doubles the wait before the next one of the
// same account or from the same address is even checked, up to a longest wait; a success
// clears the account's count (the address's fades when it stays quiet). The account's wait does not hold up an address that has not failed yet, so
// that a flood against a name never locks its owner out from a station of their own.
class LoginBackoff {
 public:
  struct Policy {
    int freeFailures = 3;
    std::chrono::milliseconds first{1000};
    std::chrono::milliseconds longest{std::chrono::minutes(5)};
  };
  LoginBackoff() = default;
  explicit LoginBackoff(Policy p) : m_policy(p) {}

  ThrottleClock::duration wait(const std::string& account, const std::string& address,
                               ThrottleClock::time_point now = ThrottleClock::now()) const;
  void failed(const std::string& account, const std::string& address, ThrottleClock::time_point now = ThrottleClock::now());
  void succeeded(const std::string& account, const std::string& address);

 private:
  struct Entry {
    int failures = 0;
    ThrottleClock::time_point until{}, last{};
  };
  void count(std::map<std::string, Entry>& table, const std::string& key, ThrottleClock::time_point now);
  void prune(std::map<std::string, Entry>& table, ThrottleClock::time_point now);

  Policy m_policy;
  std::map<std::string, Entry> m_accounts, m_addresses;
};

}  // namespace tavrel::host
