/*
 * Bounds the queue by discarding from the front after an insertion, and tells how many entries
 * went since last asked.
 */
#include "mqtt_outbox.h"

void mqtt_outbox::push(queued_record entry) {
  entries_.push_back(std::move(entry));
  trim();
}

// Returned entries count as the oldest, so on overflow trim discards them before those already
// waiting.
void mqtt_outbox::push_front(std::vector<queued_record> entries) {
  entries_.insert(entries_.begin(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  trim();
}

std::optional<queued_record> mqtt_outbox::pop() {
  if (entries_.empty()) return std::nullopt;
  queued_record entry = std::move(entries_.front());
  entries_.pop_front();
  return entry;
}

uint64_t mqtt_outbox::take_dropped() {
  uint64_t count = dropped_ - reported_;
  reported_ = dropped_;
  return count;
}

void mqtt_outbox::trim() {
  while (entries_.size() > capacity_) {
    entries_.pop_front();
    ++dropped_;
  }
}
