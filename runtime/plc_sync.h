// Host synchronisation: the four semaphores between the cycle thread and the
// host's trace reader and Python iterator, and the compare-exchange words.
// The cycle thread only ever tries or releases; only host threads wait.
#pragma once

#include <atomic>
#include <cstdint>

#include "PLC_Quelvarinto.h"
#include "plc_clock.h"
#include "plc_platform.h"

PLC_API plc_sem* debug_sem;
PLC_API plc_sem* debug_wait_sem;
PLC_API plc_sem* python_sem;
PLC_API plc_sem* python_wait_sem;
// Guards every 64-bit compare-exchange that the hardware cannot do whole.
PLC_API plc_cs Atomic64CS;
// Tracing wanted: set by suspendDebug(0), cleared by suspendDebug(1).
PLC_API uint8_t __DEBUG;

// __DEBUG as the cycle reads it outside the section: a hint, which the
// section's try reads again.
inline bool tracing_wanted(void) { return std::atomic_ref<uint8_t>(__DEBUG).load(std::memory_order_relaxed) != 0; }

// The tick of the last hand-over, read by the trace's reader; the
// library's own (not exported), shared with the inline hand-over below.
extern uint32_t __debug_tick;

inline plc_sem* sem_handle_load(plc_sem*& var) {
  return std::atomic_ref<plc_sem*>(var).load(std::memory_order_acquire);
}

// The cycle's side of the debug section and of the hand-over, inline in its
// trace step; TryEnterDebugSection, InitiateDebugTransfer and
// LeaveDebugSection are the same steps as exports.
// For a caller that found tracing wanted: the section taken with tracing
// still wanted, or null. A suspendDebug(1) that returned before the take is
// seen by the second look; one that takes the section later waits for the
// leave.
inline plc_sem* debug_section_try_enter(void) {
  plc_sem* section = sem_handle_load(debug_sem);
  if (!section || !plc_os.sem_try_take(section)) return nullptr;  // TR1: resumeDebug's release
  if (tracing_wanted()) return section;
  plc_os.sem_release(section);
  return nullptr;
}
inline void debug_section_leave(plc_sem* section) { plc_os.sem_release(section); }
// The tick is stored before the release and read after the matching take;
// the semaphore orders the two (the atomic access keeps merged hand-overs,
// whose tick may be rewritten while a reader reads it, race-free).
inline int debug_transfer(void) {
  std::atomic_ref<uint32_t>(__debug_tick).store(plc_tick_load(), std::memory_order_release);  // TR4
  plc_sem* sem = sem_handle_load(debug_wait_sem);
  return sem ? plc_os.sem_release(sem) : 0;  // TR4: TR5
}

PLC_API int TryEnterDebugSection(void);
PLC_API int LeaveDebugSection(void);
PLC_API int InitiateDebugTransfer(void);
PLC_API int WaitDebugData(uint32_t* tick);
PLC_API int TryLockPython(void);
PLC_API int LockPython(void);
PLC_API int UnLockPython(void);
PLC_API int WaitPythonCommands(void);
PLC_API int UnBlockPythonCommands(void);
PLC_API int32_t AtomicCompareExchange(int32_t* target, int32_t expected, int32_t desired);
PLC_API int64_t AtomicCompareExchange64(int64_t* target, int64_t expected, int64_t desired);
