// A test application for the cycle runtime: records what every cycle saw and
// can be told to overrun.
#pragma once

#include <atomic>
#include <cstdint>

namespace recording_app {

constexpr int kMaxCycles = 4096;

struct cycle_record {
  uint32_t tick;
  int64_t began_ns;  // monotonic
  int32_t shutdown;  // PLC_shutdown as the cycle saw it
};

extern std::atomic<int> cycles;  // cycles run since the last reset
extern cycle_record records[kMaxCycles];
extern std::atomic<int> inits;                  // config_init__ calls
extern std::atomic<uint32_t> overrun_at_cycle;  // 1-based; 0: never
extern std::atomic<int64_t> overrun_ns;         // how long that cycle takes

void reset();

}  // namespace recording_app
