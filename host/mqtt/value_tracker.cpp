/*
 * Decides which traced values to publish and when. take compares each cycle's values with what was
 * last sent; a change goes out at once or, within the minimum interval, is marked held. next_due
 * tells when the earliest held value may go, and due sends those whose time has come. All of them
 * work on the per-row state in rows_.
 */
#include "value_tracker.h"

#include <algorithm>

value_tracker::value_tracker(const variable_table& table, const std::vector<uint32_t>& rows,
                             std::chrono::nanoseconds min_interval)
    : min_interval_(min_interval) {
  for (uint32_t row : rows) rows_.emplace_back(row, table.row(row).type);
}

void value_tracker::send(row_state& r, value_batch& batch, clock::time_point now) {
  batch.values.push_back({r.row, r.value, r.forced});
  r.sent = true;
  r.sent_value = r.value;
  r.sent_forced = r.forced;
  r.sent_at = now;
  r.held = false;
}

value_batch value_tracker::take(const plc_trace& trace, const std::map<uint32_t, std::string>& forced, int64_t time_ms,
                                clock::time_point now) {
  tick_ = trace.tick;
  time_ms_ = time_ms;
  value_batch batch = empty_batch();
  for (row_state& r : rows_) {
    const uint8_t* value = trace.value(r.row);
    if (!value) continue;  // traced from a later selection on
    size_t size = iec_trace_size(r.type, value);
    r.seen = true;
    r.value.assign(reinterpret_cast<const char*>(value), size);
    // Forced as far as the trace shows it: the forced value has reached it.
    auto f = forced.find(r.row);
    r.forced = f != forced.end() && f->second.compare(0, size, r.value) == 0;
    if (!changed(r)) {
      // The value is back to what was sent, so a held change is cancelled: with 5 sent and 6 held,
      // a return to 5 publishes nothing.
      r.held = false;
      continue;
    }
    // Only the newest value is kept while held: with an interval of 100 ms, changes 30 and 60 ms
    // after a send become one publication at 100 ms, carrying the second.
    if (r.sent && now - r.sent_at < min_interval_)
      r.held = true;
    else
      send(r, batch, now);
  }
  return batch;
}

value_batch value_tracker::due(clock::time_point now) {
  value_batch batch = empty_batch();
  for (row_state& r : rows_)
    if (r.held && now - r.sent_at >= min_interval_) send(r, batch, now);
  return batch;
}

std::optional<value_tracker::clock::time_point> value_tracker::next_due() const {
  std::optional<clock::time_point> next;
  for (const row_state& r : rows_)
    if (r.held && (!next || r.sent_at + min_interval_ < *next)) next = r.sent_at + min_interval_;
  return next;
}

bool value_tracker::complete() const {
  return std::all_of(rows_.begin(), rows_.end(), [](const row_state& r) { return r.seen; });
}

// Leaves the sent state alone, so calling this neither delays nor suppresses a later change.
value_batch value_tracker::current() const {
  value_batch batch = empty_batch();
  for (const row_state& r : rows_)
    if (r.seen) batch.values.push_back({r.row, r.value, r.forced});
  return batch;
}
