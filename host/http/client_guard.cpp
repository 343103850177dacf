#include "client_guard.h"

#include <cctype>

std::string_view bearer_token(std::string_view authorization) {
  constexpr std::string_view scheme = "Bearer ";
  if (authorization.size() <= scheme.size()) return {};
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(authorization[i])) !=
        std::tolower(static_cast<unsigned char>(scheme[i])))
      return {};
  return authorization.substr(scheme.size());
}

client_guard::failures& client_guard::failures_of(const std::string& address, clock::time_point now) {
  static const std::string newcomers = "*";
  bool known = failures_.contains(address);
  if (!known && failures_.size() >= tracked_addresses)
    std::erase_if(failures_, [&](const auto& entry) { return now - entry.second.window_start >= window; });
  // Still full: the newcomers share one count rather than go uncounted.
  bool full = !known && failures_.size() >= tracked_addresses;
  failures& f = failures_[full ? newcomers : address];
  if (now - f.window_start >= window) f = {now, 0};
  return f;
}

guard_verdict client_guard::admit(const std::string& address, std::string_view authorization, access_level needed,
                                  clock::time_point now) {
  std::lock_guard lock(mu_);
  failures& f = failures_of(address, now);
  if (f.count >= failures_per_window_) return guard_verdict::throttled;
  access_level granted = tokens_.check(bearer_token(authorization));
  if (granted == access_level::none) {
    ++f.count;
    return guard_verdict::unauthorized;
  }
  if (needed == access_level::write && granted != access_level::write) return guard_verdict::forbidden;
  return guard_verdict::allowed;
}
