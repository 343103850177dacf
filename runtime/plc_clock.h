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
inline uint32_t plc_tick_load() {
  return std::atomic_ref<uint32_t>(__tick).load(std::memory_order_acquire);
}
inline iec_time plc_current_time_load() {
  return std::atomic_ref<iec_time>(__CURRENT_TIME).load(std::memory_order_acquire);
}
inline int32_t plc_shutdown_load() {
  return std::atomic_ref<int32_t>(PLC_shutdown).load(std::memory_order_acquire);
}
