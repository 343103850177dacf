// Tick alignment: measures the period of an external event with the wall
// clock, then reprograms the cycle timer at every event so that the ticks
// fill the measured period and keep the wanted phase to the events.
//
// State is file-local and unlocked: one caller thread at a time. Signed
// divisions truncate toward zero; where signed and unsigned differ, the cast
// says which is meant. Sums and products wrap in 64 bits (they never
// overflow for periods a clock can measure; a host's extreme arguments get a
// defined, if meaningless, setting), and the calibration count saturates.
#include <climits>
#include <cstdint>

#include "app_interface.h"
#include "plc_clock.h"

static int32_t calibration_count = -1;  // -1 idle, >= 0 calibrating, -2 calibrated
static iec_time cal_begin = {0, 0};
static int64_t Tsync = 0;
static int32_t Nticks = 0;
static int64_t FreqCorr = 0;
static uint32_t last_tick = 0;

static int64_t wrap_add64(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
static uint64_t wrap_mul64(int64_t a, int64_t b) { return static_cast<uint64_t>(a) * static_cast<uint64_t>(b); }

// The common tick as __init makes it: 0 stands for 1 ms.
static uint64_t tick_period_ns(void) { return common_ticktime__ != 0 ? common_ticktime__ : 1000000; }

static void calibrate(void) {
  if (calibration_count == -2) calibration_count = -1;
  if (calibration_count == -1) PLC_GetTime(&cal_begin);
  if (calibration_count < INT32_MAX) calibration_count++;
}

// Ends the calibration. A period of 0 or less (one clock millisecond, or the
// clock stepped back) has no meaningful setting: back to idle, timer untouched.
static bool end_calibration(void) {
  iec_time now;
  PLC_GetTime(&now);
  int64_t elapsed = static_cast<int64_t>(wrap_sub(now.sec, cal_begin.sec)) * 1000000000 +
                    static_cast<int64_t>(wrap_sub(now.nsec, cal_begin.nsec));
  Tsync = elapsed / (static_cast<int64_t>(calibration_count) + 1);
  if (Tsync <= 0) {
    calibration_count = -1;
    return false;
  }
  uint64_t tick_ns = tick_period_ns();
  Nticks = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(Tsync) / tick_ns));
  if (Nticks > 0)
    FreqCorr = static_cast<int64_t>(static_cast<uint64_t>(Tsync) % tick_ns);
  else
    FreqCorr = Tsync - static_cast<int64_t>(tick_ns % static_cast<uint64_t>(Tsync));
  calibration_count = -2;
  return true;
}

// Nanoseconds from the current cycle's wake-up to now, in wrapping 32-bit
// arithmetic.
static int32_t cycle_offset_now(void) {
  iec_time now;
  PLC_GetTime(&now);
  iec_time woke = plc_current_time_load();
  uint32_t ns = static_cast<uint32_t>(wrap_sub(now.sec, woke.sec)) * 1000000000u +
                static_cast<uint32_t>(wrap_sub(now.nsec, woke.nsec));
  return static_cast<int32_t>(ns);
}

static void adjust(int32_t sync_phase_percent) {
  int32_t cycle_offset = cycle_offset_now();
  int64_t tick_ns = static_cast<int64_t>(tick_period_ns());
  int64_t aligned_period, period;
  if (Nticks > 0) {
    int64_t corrected_period = wrap_add64(tick_ns, FreqCorr / Nticks);
    int64_t shift = static_cast<int64_t>(wrap_mul64(sync_phase_percent, corrected_period) / 100);
    aligned_period = wrap_add64(tick_ns, wrap_add64(wrap_add64(cycle_offset, -shift), FreqCorr) / Nticks);
    period = Nticks == 1 ? corrected_period : aligned_period;
  } else {
    uint32_t tick = plc_tick_load();
    if (tick <= last_tick) return;  // one adjustment per cycle
    last_tick = tick;
    int64_t phase_shift = static_cast<int64_t>(wrap_mul64(sync_phase_percent, Tsync)) / -100;
    aligned_period = wrap_add64(wrap_add64(tick_ns, FreqCorr), wrap_add64(cycle_offset, phase_shift));
    period = aligned_period;
  }
  PLC_SetTimer(wrap_add64(aligned_period, -int64_t{cycle_offset}), static_cast<uint64_t>(period));
}

void align_tick(int32_t sync_phase_percent) {
  if (sync_phase_percent < 0) {
    calibrate();
    return;
  }
  if (calibration_count == -1) return;
  if (calibration_count >= 0 && !end_calibration()) return;
  if (calibration_count == -2) adjust(sync_phase_percent);
}
