// One producer handing every item to any number of consumers, each through a
// bounded queue of its own. The producer never waits for a consumer: an item
// that finds a queue full is dropped for that queue alone (and counted), so a
// slow consumer sees a gap and never slows the producer or the others.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

template <typename T>
class bounded_queue {
 public:
  explicit bounded_queue(size_t capacity) : capacity_(capacity) {}

  // Producer side; false when the queue was full or closed.
  bool offer(const T& item) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      if (items_.size() >= capacity_) {
        ++dropped_;
        return false;
      }
      items_.push_back(item);
    }
    ready_.notify_one();
    return true;
  }

  // The next item, waiting at most `limit`; nullopt on timeout, or once the
  // queue is closed and empty.
  std::optional<T> next(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    ready_.wait_for(lock, limit, [&] { return !items_.empty() || closed_; });
    return take_locked();
  }
  std::optional<T> try_next() {
    std::lock_guard lock(mu_);
    return take_locked();
  }

  // Wakes waiting consumers; later items are refused.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_ && items_.empty();
  }
  uint64_t dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }

 private:
  std::optional<T> take_locked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<T> items_;
  uint64_t dropped_ = 0;
  bool closed_ = false;
};

template <typename T>
class fan_out {
 public:
  // A new consumer; it receives the items published from now on. Dropping
  // the returned pointer unsubscribes.
  std::shared_ptr<bounded_queue<T>> subscribe(size_t capacity) {
    auto queue = std::make_shared<bounded_queue<T>>(capacity);
    std::lock_guard lock(mu_);
    if (closed_) queue->close();
    consumers_.push_back(queue);
    return queue;
  }

  void publish(const T& item) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < consumers_.size();) {
      if (auto queue = consumers_[i].lock()) {
        queue->offer(item);
        ++i;
      } else {
        consumers_[i] = consumers_.back();
        consumers_.pop_back();
      }
    }
  }

  // Ends every consumer's stream (after what it already holds).
  void close_all() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& weak : consumers_)
      if (auto queue = weak.lock()) queue->close();
  }

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<bounded_queue<T>>> consumers_;
  bool closed_ = false;
};
