// The newest log messages kept in the host for /api/logs (a bounded ring of
// all four levels), fed from the core's log fan-out by a thread of its own.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "host_core.h"

class log_history {
 public:
  static constexpr size_t kept_messages = 1000;

  explicit log_history(host_core& core);
  ~log_history();
  log_history(const log_history&) = delete;
  log_history& operator=(const log_history&) = delete;

  // The kept messages of `level` (all levels when none) whose index is at
  // least `since`, oldest first.
  std::vector<log_event> find(std::optional<uint8_t> level, uint32_t since) const;

 private:
  void follow();

  std::shared_ptr<log_queue> queue_;
  mutable std::mutex mu_;
  std::deque<log_event> ring_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};
