// Follows the library's four logs: polls the counts and reads every new
// message once, in index order per level.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "plc_library.h"

struct log_event {
  uint8_t level;
  uint32_t index;
  uint32_t tick;
  int32_t sec, nsec;  // wall clock
  std::string text;
};

class log_follower {
 public:
  static constexpr uint8_t levels = 4;

  explicit log_follower(const plc_exports& api) : api_(api) {}
  // The messages logged since the previous poll. A message that stays
  // unreadable over several polls (overwritten by newer ones) is skipped
  // and counted as lost.
  std::vector<log_event> poll();
  uint64_t lost() const { return lost_; }

 private:
  static constexpr int polls_before_lost = 3;

  const plc_exports& api_;
  std::array<uint32_t, levels> next_{};
  std::array<int, levels> misses_{};
  uint64_t lost_ = 0;
};
