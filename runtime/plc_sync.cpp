// Host synchronisation: thin wrappers over the four semaphores and the
// compare-and-exchange operations.
//
// The cycle thread only ever tries or releases; only host threads wait. The
// handle variables are written by startPLC and read here from any thread, so
// they are loaded atomically; a handle that was never created (null) fails
// like a closed one. __DEBUG is a byte that resumeDebug may write while the
// cycle reads it outside the section, so it is accessed atomically too.
//
// The debug section and the trace's wake-up are ordering points of the trace
// hand-over, labelled TR1, TR4 and TR5 as plc_debugger.cpp explains them (the
// cycle's side of them is inline in plc_sync.h, for the trace step);
// the Python lock and wake-up are labelled where py_ext.cpp calls them; the
// semaphores' own ordering is plc_sem_word.h's.
#include "plc_sync.h"

#include <atomic>
#include <cstdint>
#include <cstring>

uint8_t __DEBUG = 0;
uint32_t __debug_tick = 0;

static plc_sem* load(plc_sem*& var) { return sem_handle_load(var); }

static int try_take(plc_sem*& var) {
  plc_sem* sem = load(var);
  return sem ? plc_os.sem_try_take(sem) : 0;
}
static int take(plc_sem*& var) {
  plc_sem* sem = load(var);
  return sem ? plc_os.sem_take(sem) : -1;
}
static int release(plc_sem*& var) {
  plc_sem* sem = load(var);
  return sem ? plc_os.sem_release(sem) : 0;
}

static void set_debug_enabled(uint8_t on) { std::atomic_ref<uint8_t>(__DEBUG).store(on, std::memory_order_relaxed); }

// With tracing off the section is not even tried: the result (0, the section
// free) is the same, without two semaphore operations per cycle.
int TryEnterDebugSection(void) { return tracing_wanted() && debug_section_try_enter() ? 1 : 0; }

int LeaveDebugSection(void) { return release(debug_sem); }

int InitiateDebugTransfer(void) { return debug_transfer(); }

// A null tick pointer is refused without taking a hand-over.
int WaitDebugData(uint32_t* tick) {
  if (!tick) return 1;
  int result = take(debug_wait_sem);                                                // TR5: TR4
  *tick = std::atomic_ref<uint32_t>(__debug_tick).load(std::memory_order_acquire);  // TR5
  return result == 0 ? 0 : 1;
}

int suspendDebug(int disable) {
  take(debug_sem);
  set_debug_enabled(disable ? 0 : 1);
  if (disable) release(debug_sem);
  return 0;
}

int resumeDebug(void) {
  set_debug_enabled(1);
  return release(debug_sem);  // pairs with TR1
}

int TryLockPython(void) { return try_take(python_sem); }
int LockPython(void) { return take(python_sem); }
int UnLockPython(void) { return release(python_sem); }
int WaitPythonCommands(void) { return take(python_wait_sem); }
int UnBlockPythonCommands(void) { return release(python_wait_sem); }

// A null target exchanges nothing and reports a value other than `expected`,
// so a caller's retry or ownership test sees a failed exchange.
int32_t AtomicCompareExchange(int32_t* target, int32_t expected, int32_t desired) {
  if (!target) return ~expected;
  // The platform call takes (destination, exchange, comparand).
  return plc_os.atomic_cas32(target, desired, expected);
}

// An 8-byte aligned word takes a native 64-bit compare-and-exchange, atomic
// against every other call and against the atomic loads that the log
// readers make of the same word, and never waits. A misaligned word (where a
// native operation could tear) is exchanged inside Atomic64CS; each address
// always takes the same path, so both stay atomic.
int64_t AtomicCompareExchange64(int64_t* target, int64_t expected, int64_t desired) {
  if (!target) return ~expected;
  if (reinterpret_cast<uintptr_t>(target) % alignof(std::atomic<int64_t>) == 0) {
    std::atomic_ref<int64_t>(*target).compare_exchange_strong(expected, desired, std::memory_order_acq_rel,
                                                              std::memory_order_acquire);
    return expected;
  }
  int64_t previous;
  plc_os.cs_enter(&Atomic64CS);
  memcpy(&previous, target, sizeof previous);
  if (previous == expected) memcpy(target, &desired, sizeof desired);
  plc_os.cs_leave(&Atomic64CS);
  return previous;
}
