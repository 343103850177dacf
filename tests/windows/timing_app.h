// A test application that only records when each cycle ran.
#pragma once

#include <cstdint>

constexpr uint32_t timing_app_capacity = 20000;
// Monotonic time of each cycle since the last config_init__, and their count.
// Read them once the cycle thread has ended (after stopPLC).
extern int64_t timing_app_stamps[timing_app_capacity];
extern uint32_t timing_app_cycles;

struct period_figures {
  uint32_t periods;
  double mean_ms, stddev_ms, p99_abs_error_ms, max_abs_error_ms;
  uint32_t long_periods;  // over 1.5 ticks: an expiry was lost
};
// Statistics of the periods between the recorded timer-driven cycles: the
// first `skip` cycles are left out, and so is the stopping cycle, which runs
// at once when the timer is closed.
period_figures timing_app_periods(double nominal_ms, uint32_t skip);
