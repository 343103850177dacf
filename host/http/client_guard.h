// Who may call the API: the bearer token of each request against the token
// set, with failed attempts counted per client address. An address that
// failed too often in one window is refused outright until the window ends,
// so tokens cannot be guessed at speed.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "http_tokens.h"

enum class guard_verdict { allowed, forbidden, unauthorized, throttled };

class client_guard {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr int default_failures_per_window = 10;
  static constexpr auto window = std::chrono::seconds(60);
  static constexpr size_t tracked_addresses = 4096;

  explicit client_guard(token_set tokens, int failures_per_window = default_failures_per_window)
      : tokens_(std::move(tokens)), failures_per_window_(failures_per_window) {}

  // `authorization` is the request's Authorization header (may be empty).
  guard_verdict admit(const std::string& address, std::string_view authorization, access_level needed,
                      clock::time_point now = clock::now());
  const token_set& tokens() const { return tokens_; }

 private:
  struct failures {
    clock::time_point window_start;
    int count = 0;
  };
  failures& failures_of(const std::string& address, clock::time_point now);

  const token_set tokens_;
  const int failures_per_window_;
  std::mutex mu_;
  std::map<std::string, failures> failures_;
};

// The token of an `Authorization: Bearer T` header; empty when it has none.
std::string_view bearer_token(std::string_view authorization);
