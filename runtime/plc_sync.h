// Host synchronisation: the four semaphores between the cycle thread and the
// host's trace reader and Python iterator, and the compare-exchange words.
// The cycle thread only ever tries or releases; only host threads wait.
#pragma once

#include <atomic>
#include <cstdint>

#include "PLC_Quelvarinto.h"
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
