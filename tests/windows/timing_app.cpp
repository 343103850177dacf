/*
 * Stamps cycles into a fixed array until it is full, starting over at config_init__, and
 * afterwards derives period statistics in milliseconds from neighbouring stamps.
 */
#include "timing_app.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "empty_app.h"
#include "plc_platform.h"

int64_t timing_app_stamps[timing_app_capacity];
uint32_t timing_app_cycles = 0;

namespace {

void restart_record(void) { timing_app_cycles = 0; }

void stamp_cycle(uint32_t) {
  if (timing_app_cycles < timing_app_capacity) timing_app_stamps[timing_app_cycles++] = plc_os.monotonic_ns();
}

const empty_app_hooks hooks(restart_record, stamp_cycle, 20000000);

}  // namespace

period_figures timing_app_periods(double nominal_ms, uint32_t skip) {
  period_figures f{};
  uint32_t timed = timing_app_cycles > 0 ? timing_app_cycles - 1 : 0;  // without the stopping cycle
  // Leaves at least one period to divide by: with skip 1, four cycles give timed 3 and the single
  // period between stamps 1 and 2.
  if (timed < skip + 2) return f;
  std::vector<double> errors;
  double sum = 0, sum_sq = 0;
  for (uint32_t i = skip + 1; i < timed; ++i) {
    double p = (timing_app_stamps[i] - timing_app_stamps[i - 1]) / 1e6;
    sum += p;
    sum_sq += p * p;
    errors.push_back(std::fabs(p - nominal_ms));
    if (p > 1.5 * nominal_ms) f.long_periods++;
  }
  f.periods = static_cast<uint32_t>(errors.size());
  f.mean_ms = sum / f.periods;
  // Rounding can push the variance just below zero, which sqrt would turn into NaN.
  f.stddev_ms = std::sqrt(std::fmax(0.0, sum_sq / f.periods - f.mean_ms * f.mean_ms));
  std::sort(errors.begin(), errors.end());
  // With 200 errors this picks index 198, with one error index 0.
  f.p99_abs_error_ms = errors[errors.size() * 99 / 100];
  f.max_abs_error_ms = errors.back();
  return f;
}
