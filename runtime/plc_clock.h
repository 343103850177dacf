// The cycle's clock and tick: the cycle counter, the cycle time, the stop
// flag and the wall clock they are read from.
#pragma once

#include <atomic>
#include <cstdint>

#include "PLC_Quelvarinto.h"
#include "iec_types.h"
#include "plc_platform.h"

// Cycle state. Written by the cycle thread only; read elsewhere through the
// load helpers below.
PLC_API uint32_t __tick;
PLC_API iec_time __CURRENT_TIME __attribute__((aligned(8)));
PLC_API int32_t PLC_shutdown;
// The last wall-clock reading of PLC_GetTime, shared by every caller.
PLC_API plc_wall_time timetmp;

// Race-free reads of the cycle state for code running on other threads.
inline uint32_t plc_tick_load() { return std::atomic_ref<uint32_t>(__tick).load(std::memory_order_acquire); }
inline iec_time plc_current_time_load() {
  return std::atomic_ref<iec_time>(__CURRENT_TIME).load(std::memory_order_acquire);
}
inline int32_t plc_shutdown_load() { return std::atomic_ref<int32_t>(PLC_shutdown).load(std::memory_order_acquire); }

// PLC_GetTime's reading: the wall clock, read once, in seconds and whole
// milliseconds. timetmp is shared scratch for every caller: each field is
// stored whole, and only when it changes, so that callers on many threads do
// not fight over its cache line. Inline for the log, which takes one reading
// per message.
inline iec_time plc_wall_clock_read() {
  plc_wall_time now;
  plc_os.wall_clock(&now);
  auto store_if_changed = [](auto& field, auto value) {
    std::atomic_ref shared(field);
    if (shared.load(std::memory_order_relaxed) != value) shared.store(value, std::memory_order_relaxed);
  };
  store_if_changed(timetmp.time, now.time);
  store_if_changed(timetmp.millitm, now.millitm);
  store_if_changed(timetmp.timezone, now.timezone);
  store_if_changed(timetmp.dstflag, now.dstflag);
  return {now.time, static_cast<int32_t>(now.millitm) * 1000000};
}
