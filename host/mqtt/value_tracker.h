// Which published variables changed since they last went out: at most once
// per trace, and no sooner than a least interval after the variable's last
// publication. A change that comes sooner is held and goes out, at its
// latest value, once the interval has passed.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mqtt_format.h"
#include "plc_trace.h"

class value_tracker {
 public:
  using clock = std::chrono::steady_clock;

  value_tracker(const variable_table& table, const std::vector<uint32_t>& rows, std::chrono::nanoseconds min_interval);

  // The changes a trace brings that are due now. `forced` is the core's
  // force list; `time_ms` the wall time the trace came.
  value_batch take(const plc_trace& trace, const std::map<uint32_t, std::string>& forced, int64_t time_ms,
                   clock::time_point now);
  // The held changes whose interval has passed by `now`.
  value_batch due(clock::time_point now);
  std::optional<clock::time_point> next_due() const;
  // Whether every row has been seen in a trace.
  bool complete() const;
  // The latest value of every row seen.
  value_batch current() const;

 private:
  struct row_state {
    row_state(uint32_t r, iec_type t) : row(r), type(t) {}
    uint32_t row;
    iec_type type;
    bool seen = false, forced = false;
    std::string value;
    bool sent = false, sent_forced = false, held = false;
    std::string sent_value;
    clock::time_point sent_at;
  };
  bool changed(const row_state& r) const { return !r.sent || r.value != r.sent_value || r.forced != r.sent_forced; }
  void send(row_state& r, value_batch& batch, clock::time_point now);
  value_batch empty_batch() const { return {tick_, time_ms_, {}}; }

  std::vector<row_state> rows_;
  std::chrono::nanoseconds min_interval_;
  uint32_t tick_ = 0;
  int64_t time_ms_ = 0;
};
