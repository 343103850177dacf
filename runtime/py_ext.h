// The Python bridge: the request handshake between the Python blocks on the
// cycle thread and the host's command iterator, its cycle hooks, and the
// common step of PYTHON_EVAL and PYTHON_POLL.
#pragma once

#include <cstdint>

#include "PLC_Quelvarinto.h"
#include "iec_types.h"

// REQ_STATE of a block instance.
constexpr int32_t REQ_IDLE = 0;     // no request outstanding
constexpr int32_t REQ_QUEUED = 1;   // in the request table, waiting for the host
constexpr int32_t REQ_TAKEN = 2;    // the host is evaluating the script
constexpr int32_t REQ_REPLIED = 3;  // the answer is in TRANSFER_BUF, not yet taken over

// The bridge word PythonState: 0 while the bridge serves, or this.
constexpr uint32_t PYSTATE_STOPPING = 0x04;  // the bridge is shutting down

// Requests that can be outstanding at once. No block waits for a slot while
// the application has at most this many PYTHON_EVAL and PYTHON_POLL instances
// (each PYTHON_GEAR counts with its evaluator); beyond that a block that finds
// the table full keeps its request armed until a slot frees. Freed slots go
// in execution order, so with more polling blocks than slots the last ones
// wait as long as the others keep polling.
constexpr int PY_EVAL_SLOTS = 16;

// Instance record of PYTHON_EVAL and of PYTHON_POLL (the same variables).
struct PYTHON_EVAL {
  var_cell<iec_bool> EN;
  var_cell<iec_bool> ENO;
  var_cell<iec_bool> TRIGGER;
  var_cell<iec_string> SCRIPT;
  var_cell<iec_bool> DONE;
  var_cell<iec_string> ANSWER;
  var_cell<int32_t> REQ_STATE;
  var_cell<iec_string> TRANSFER_BUF;
  var_cell<iec_string> PENDING_SCRIPT;
  var_cell<iec_bool> TRIGGER_MEM;
  var_cell<iec_bool> ARMED;
};
typedef PYTHON_EVAL PYTHON_POLL;

// The step of both blocks after their enable prologue; `polling` is 0 for
// PYTHON_EVAL, 1 for PYTHON_POLL. Cycle thread, between the cycle hooks.
PLC_API void __PythonEvalFB(int32_t polling, PYTHON_EVAL* instance);

PLC_API int32_t __init_py_ext(int argc, char** argv);
PLC_API void __retrieve_py_ext(void);
PLC_API void __publish_py_ext(void);
PLC_API void __cleanup_py_ext(void);

// The cycle's hold on the Python lock (py_ext.cpp explains it); only the
// thread that runs the cycles touches it.
enum class python_hold : uint8_t {
  outside,  // no cycle runs: a block only arms
  untried,  // a cycle runs and no block of it has tried the lock yet
  held,
  refused,  // the host held the lock at the try
};
extern python_hold python_cycle_hold;
// What the lock's holder does at the end of its cycle (PY3).
void python_release_hold(void);
// __retrieve_py_ext and __publish_py_ext, inline in __run: the lock is tried
// by the cycle's first block (PY1), not at the start of the cycle.
inline void python_cycle_begin(void) { python_cycle_hold = python_hold::untried; }
inline void python_cycle_end(void) {
  if (python_cycle_hold == python_hold::held) python_release_hold();
  python_cycle_hold = python_hold::outside;
}

// Stop only, after the semaphores are closed: returns once no host thread is
// inside PythonIterator, so the next start's init meets no iterator.
void wait_until_no_python_iterator(void);
