// The newest log messages kept in the host for /api/logs: all four levels
// in one ring bounded in count.
#pragma once

#include <optional>
#include <vector>

#include "host_core.h"
#include "kept_ring.h"

class log_history {
 public:
  static constexpr size_t kept_messages = 1000;

  explicit log_history(host_core& core)
      : ring_(core.subscribe_logs(kept_messages, /*with_recent=*/true), kept_messages) {}

  // The kept messages of `level` (all levels when none) whose index is at
  // least `since`, oldest first.
  std::vector<log_event> find(std::optional<uint8_t> level, uint32_t since) const {
    return ring_.select([&](const log_event& e) { return (!level || e.level == *level) && e.index >= since; });
  }

 private:
  kept_ring<log_event> ring_;
};
