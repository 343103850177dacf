// The cycle runtime's exports: start, stop and cycle; host synchronisation and
// atomics; tick alignment; cycle statistics.
#pragma once

#include <atomic>
#include <cstdint>

#include "iec_types.h"
#include "plc_export.h"
#include "plc_platform.h"

// Cycle state. Written by the cycle thread only; read elsewhere through the
// load helpers below.
PLC_API uint32_t __tick;
PLC_API __attribute__((aligned(8))) iec_time __CURRENT_TIME;
PLC_API int32_t PLC_shutdown;
// Build identifier as hexadecimal text, set by the host before startPLC.
PLC_API char* PLC_ID;

PLC_API plc_timer* PLC_timer;
PLC_API plc_thread* PLC_thread;
PLC_API plc_sem* debug_sem;
PLC_API plc_sem* debug_wait_sem;
PLC_API plc_sem* python_sem;
PLC_API plc_sem* python_wait_sem;
PLC_API plc_wall_time timetmp;
PLC_API plc_cs Atomic64CS;
PLC_API uint8_t __DEBUG;

PLC_API int startPLC(int argc, char** argv);
PLC_API int stopPLC(void);
PLC_API int __init(int argc, char** argv);
PLC_API void __run(void);
PLC_API void __cleanup(void);
PLC_API uint32_t PlcLoop(void* arg);
PLC_API void PLC_timer_notify(void);
PLC_API void PLC_SetTimer(int64_t delay_ns, uint64_t period_ns);
PLC_API void PLC_GetTime(iec_time* out);
PLC_API int ForceSaveRetainReq(void);

PLC_API int TryEnterDebugSection(void);
PLC_API int LeaveDebugSection(void);
PLC_API int InitiateDebugTransfer(void);
PLC_API int WaitDebugData(uint32_t* tick);
PLC_API int suspendDebug(int disable);
PLC_API int resumeDebug(void);
PLC_API int TryLockPython(void);
PLC_API int LockPython(void);
PLC_API int UnLockPython(void);
PLC_API int WaitPythonCommands(void);
PLC_API int UnBlockPythonCommands(void);
PLC_API int32_t AtomicCompareExchange(int32_t* target, int32_t expected, int32_t desired);
PLC_API int64_t AtomicCompareExchange64(int64_t* target, int64_t expected, int64_t desired);

PLC_API void align_tick(int32_t sync_phase_percent);

// Cycle statistics since the last start, on the monotonic clock. Lateness is
// the wake-up's distance from the timer's grid point; an overrun is a cycle
// that started after the following expiry was already due.
struct PLC_CycleStats {
  uint32_t cycles;
  uint32_t overruns;
  int64_t latency_min_ns;
  int64_t latency_max_ns;
  int64_t latency_mean_ns;
  int64_t exec_min_ns;
  int64_t exec_max_ns;
  int64_t exec_mean_ns;
};
// Copies a consistent snapshot; returns 0 (1 when `out` is null).
PLC_API int GetCycleStats(PLC_CycleStats* out);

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
