// What waits for the broker: a bounded queue in memory that drops its
// oldest entry (and counts it) when a new one finds it full. Each entry
// remembers the connection it was made in, so a format can mark what was
// made before the current one.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "mqtt_format.h"

struct queued_record {
  mqtt_record record;
  uint64_t connection;  // connections begun when it was made
};

class mqtt_outbox {
 public:
  explicit mqtt_outbox(size_t capacity) : capacity_(capacity) {}

  void push(queued_record entry);
  // Behind the others without dropping any: what must follow them out.
  void append(queued_record entry) { entries_.push_back(std::move(entry)); }
  // Entries handed over whose delivery the broker never confirmed, back in
  // front of the others in their order.
  void push_front(std::vector<queued_record> entries);
  std::optional<queued_record> pop();

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  size_t capacity() const { return capacity_; }
  uint64_t dropped() const { return dropped_; }
  // Dropped since the last call.
  uint64_t take_dropped();

 private:
  void trim();

  size_t capacity_;
  std::deque<queued_record> entries_;
  uint64_t dropped_ = 0, reported_ = 0;
};
