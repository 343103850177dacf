/*
 * Decides on a request from its bearer token and works out how long a refusal should be held back.
 * admit checks the token first, and only a request without a valid one reaches failed, which needs
 * mu_ held for the table of addresses. The delay is returned rather than slept here, so the lock
 * is not held meanwhile.
 */
#include "client_guard.h"

#include <algorithm>
#include <cctype>

std::string_view bearer_token(std::string_view authorization) {
  constexpr std::string_view scheme = "Bearer ";
  // A header with the scheme but nothing after it counts as having no token.
  if (authorization.size() <= scheme.size()) return {};
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(authorization[i])) !=
        std::tolower(static_cast<unsigned char>(scheme[i])))
      return {};
  return authorization.substr(scheme.size());
}

client_guard::clock::duration client_guard::failed(const std::string& address, clock::time_point now) {
  auto entry = failures_.find(address);
  if (entry != failures_.end() && now - entry->second.last >= memory) entry->second = {};
  if (entry == failures_.end()) {
    if (failures_.size() >= tracked_addresses)
      failures_.erase(std::min_element(failures_.begin(), failures_.end(),
                                       [](const auto& a, const auto& b) { return a.second.last < b.second.last; }));
    entry = failures_.emplace(address, failures{}).first;
  }
  failures& f = entry->second;
  f.last = now;
  int slowed = ++f.count - free_failures_;
  if (slowed <= 0) return {};
  // With three free failures the fourth waits 250 ms, the fifth 500 ms and the ninth 8 s. Capping
  // the shift at 16 keeps the product from overflowing however high the count goes.
  auto delay = first_delay * (1LL << std::min(slowed - 1, 16));
  return std::min<clock::duration>(delay, longest_delay);
}

client_guard::admission client_guard::admit(const std::string& address, std::string_view authorization,
                                            access_level needed, clock::time_point now) {
  access_level granted = tokens_.check(bearer_token(authorization));
  if (granted == access_level::none) {
    std::lock_guard lock(mu_);
    return {guard_verdict::unauthorized, failed(address, now)};
  }
  if (needed == access_level::write && granted != access_level::write) return {guard_verdict::forbidden};
  return {guard_verdict::allowed};
}
