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
  double mean_ms, stddev_ms, max_abs_error_ms;
};
// Statistics of the periods between the recorded cycles, skipping `skip` at the start.
period_figures timing_app_periods(double nominal_ms, uint32_t skip);
