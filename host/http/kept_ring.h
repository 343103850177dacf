// The newest items of a core fan-out kept in the host: a thread drains the
// subscription into a ring bounded in count; readers copy it under a short
// lock. The web view keeps traces (for /api/trace.csv) and log messages.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fan_out.h"

template <typename T>
class kept_ring {
 public:
  kept_ring(std::shared_ptr<bounded_queue<T>> queue, size_t capacity)
      : capacity_(capacity), queue_(std::move(queue)), thread_([this] { follow(); }) {}
  ~kept_ring() {
    stopping_ = true;
    thread_.join();
  }
  kept_ring(const kept_ring&) = delete;
  kept_ring& operator=(const kept_ring&) = delete;

  // The kept items that `keep` accepts, oldest first.
  template <typename Keep>
  std::vector<T> select(Keep keep) const {
    std::lock_guard lock(mu_);
    std::vector<T> found;
    for (const T& item : ring_)
      if (keep(item)) found.push_back(item);
    return found;
  }
  std::vector<T> all() const {
    return select([](const T&) { return true; });
  }

 private:
  void follow() {
    while (!stopping_ && !queue_->closed()) {
      auto item = queue_->next(std::chrono::milliseconds(100));
      if (!item) continue;
      std::lock_guard lock(mu_);
      ring_.push_back(std::move(*item));
      if (ring_.size() > capacity_) ring_.pop_front();
    }
  }

  const size_t capacity_;
  std::shared_ptr<bounded_queue<T>> queue_;
  mutable std::mutex mu_;
  std::deque<T> ring_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};
