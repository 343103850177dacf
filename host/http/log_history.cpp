/*
 * A thread moves log events from the core's queue into a ring that drops its oldest entry beyond
 * kept_messages, and find copies matching events out under the same lock.
 */
#include "log_history.h"

#include <chrono>

log_history::log_history(host_core& core)
    : queue_(core.subscribe_logs(kept_messages, /*with_recent=*/true)), thread_([this] { follow(); }) {}

log_history::~log_history() {
  stopping_ = true;
  thread_.join();
}

void log_history::follow() {
  while (!stopping_ && !queue_->closed()) {
    auto event = queue_->next(std::chrono::milliseconds(100));
    // An empty result leads back to the loop condition, where stopping_ is seen.
    if (!event) continue;
    std::lock_guard lock(mu_);
    ring_.push_back(std::move(*event));
    if (ring_.size() > kept_messages) ring_.pop_front();
  }
}

std::vector<log_event> log_history::find(std::optional<uint8_t> level, uint32_t since) const {
  std::lock_guard lock(mu_);
  std::vector<log_event> found;
  for (const log_event& e : ring_)
    if ((!level || e.level == *level) && e.index >= since) found.push_back(e);
  return found;
}
