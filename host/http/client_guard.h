// Who may call the API: the bearer token of each request against the token
// set. The rule against guessing, which no one can turn on the operator:
// - a correct token is admitted at once, whatever failed before and from
//   wherever (another process on the same address included);
// - an address's failed attempts slow that address alone: its first
//   `free_failures` are answered at once, each later one after a delay that
//   doubles from 250 ms up to 8 s; an address is forgotten 10 minutes after
//   its last failure;
// - the table of addresses is bounded; when full, a new address takes the
//   place of the one that failed longest ago, so it starts with a clean
//   slate and shares no count with anyone.
// A guesser's rate is bounded by its connections (limited per address and
// overall) over the delay; against 128-bit generated tokens, guessing stays
// hopeless at any rate the server can answer.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "http_tokens.h"

enum class guard_verdict { allowed, forbidden, unauthorized };

class client_guard {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr int default_free_failures = 3;
  static constexpr auto first_delay = std::chrono::milliseconds(250);
  static constexpr auto longest_delay = std::chrono::seconds(8);
  static constexpr auto memory = std::chrono::minutes(10);
  static constexpr size_t tracked_addresses = 4096;

  struct admission {
    guard_verdict verdict;
    clock::duration delay{};  // how long to hold the answer back (failures only)
  };

  explicit client_guard(token_set tokens, int free_failures = default_free_failures)
      : tokens_(std::move(tokens)), free_failures_(free_failures) {}

  // `authorization` is the request's Authorization header (may be empty).
  admission admit(const std::string& address, std::string_view authorization, access_level needed,
                  clock::time_point now = clock::now());
  const token_set& tokens() const { return tokens_; }

 private:
  struct failures {
    clock::time_point last;
    int count = 0;
  };
  clock::duration failed(const std::string& address, clock::time_point now);

  const token_set tokens_;
  const int free_failures_;
  std::mutex mu_;
  std::map<std::string, failures> failures_;
};

// The token of an `Authorization: Bearer T` header; empty when it has none.
std::string_view bearer_token(std::string_view authorization);
