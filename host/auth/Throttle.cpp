/*
 * Limits how often something may be done, in two independent ways. RateByKey gives each key a
 * bucket of tokens that refills with time, and answers how long to wait for the next one.
 * LoginBackoff counts failures per account and per address; failed() and succeeded() change those
 * counts, and wait() only reads them. Callers pass in the current time, and a full table makes
 * room by dropping the entry used longest ago.
 */
#include "host/auth/Throttle.h"

#include <algorithm>

namespace tavrel::host {

namespace {

constexpr std::size_t kMaxEntries = 10000;

template <class Map>
void dropOldest(Map& table) {
  auto oldest = std::min_element(table.begin(), table.end(),
                                 [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
  if (oldest != table.end()) table.erase(oldest);
}

}  // namespace

ThrottleClock::duration RateByKey::take(const std::string& key, ThrottleClock::time_point now) {
  if (m_rate <= 0) return ThrottleClock::duration::zero();
  auto it = m_buckets.find(key);
  if (it == m_buckets.end()) {
    if (m_buckets.size() >= m_maxKeys) {
      // Full buckets are the same as no bucket: those go first.
      for (auto b = m_buckets.begin(); b != m_buckets.end();) {
        double refill = std::chrono::duration<double>(now - b->second.last).count() * m_rate;
        b = b->second.tokens + refill >= m_burst ? m_buckets.erase(b) : std::next(b);
      }
      if (m_buckets.size() >= m_maxKeys) dropOldest(m_buckets);
    }
    it = m_buckets.emplace(key, Bucket{m_burst, now}).first;
  }
  Bucket& b = it->second;
  // Refilling happens only here, from the time since the last call, and m_burst caps what an idle
  // key can save up.
  b.tokens = std::min(m_burst, b.tokens + std::chrono::duration<double>(now - b.last).count() * m_rate);
  b.last = now;
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return ThrottleClock::duration::zero();
  }
  // Nothing is spent on a refusal: with 0.25 tokens and a rate of 0.5 a second, the wait is 0.75 /
  // 0.5 = 1.5 seconds.
  return std::chrono::duration_cast<ThrottleClock::duration>(std::chrono::duration<double>((1 - b.tokens) / m_rate));
}

ThrottleClock::duration LoginBackoff::wait(const std::string& account, const std::string& address,
                                           ThrottleClock::time_point now) const {
  ThrottleClock::duration longest = ThrottleClock::duration::zero();
  auto addr = m_addresses.find(address);
  bool addressFailed = addr != m_addresses.end() && addr->second.failures > 0;
  if (addressFailed && addr->second.until > now) longest = addr->second.until - now;
  auto acc = m_accounts.find(account);
  // The account's wait binds only an address that has failed itself, so failures made elsewhere do
  // not hold up a login from a fresh address.
  if (addressFailed && acc != m_accounts.end() && acc->second.until > now)
    longest = std::max(longest, acc->second.until - now);
  return longest;
}

void LoginBackoff::count(std::map<std::string, Entry>& table, const std::string& key, ThrottleClock::time_point now) {
  // Pruning comes before the lookup, so the entry counted below cannot be the one dropped.
  prune(table, now);
  Entry& e = table[key];
  ++e.failures;
  e.last = now;
  int over = e.failures - m_policy.freeFailures;
  if (over <= 0) return;
  // The wait doubles per failure: with 3 free failures and a first wait of 1 second, the fourth
  // costs 1, the fifth 2 and the sixth 4, up to m_policy.longest. The limit of 20 keeps the shift
  // in range.
  auto delay = m_policy.first * (1LL << std::min(over - 1, 20));
  e.until = now + std::min<std::chrono::milliseconds>(delay, m_policy.longest);
}

void LoginBackoff::prune(std::map<std::string, Entry>& table, ThrottleClock::time_point now) {
  // A name or address quiet for twice the longest wait starts afresh.
  for (auto it = table.begin(); it != table.end();)
    it = now - it->second.last > 2 * m_policy.longest ? table.erase(it) : std::next(it);
  if (table.size() >= kMaxEntries) dropOldest(table);
}

void LoginBackoff::failed(const std::string& account, const std::string& address, ThrottleClock::time_point now) {
  count(m_accounts, account, now);
  count(m_addresses, address, now);
}

void LoginBackoff::succeeded(const std::string& account, const std::string&) {
  // The address keeps its count: a login of one's own account between guesses at another
  // must not wipe the guesses out.
  m_accounts.erase(account);
}

}  // namespace tavrel::host
