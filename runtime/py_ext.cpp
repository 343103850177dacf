// Python bridge: blocks on the cycle thread queue scripts, one host thread
// evaluates them through PythonIterator and hands the answers back.
//
// The Python lock (python_sem) guards the request table, both indices and,
// of every block instance, REQ_STATE and TRANSFER_BUF; its take and release
// order them (plc_sem_word.h). The cycle tries it at the first Python block
// it runs, holds it from then to __publish_py_ext and never waits for it, so
// a cycle that runs no Python block touches no semaphore; the host holds it
// for a bounded moment (one answer of at most 126 bytes, one hand-out copy).
//  PY1 the first block of a cycle tries the lock (take without waiting:
//      acquire, pairs with PY6), and the cycle's hold records whether it
//      holds it: the host's answers and states are visible to its blocks,
//      and every later block of the cycle goes by the same outcome;
//  PY2 under it, a block queues at Current_PLC_EvalFB (the entry, its
//      TRANSFER_BUF and REQ_STATE) and marks the hold to wake the host;
//  PY3 at the cycle's end, when a request was queued, it releases
//      python_wait_sem (release, pairs with PY5), then the lock (release,
//      pairs with PY4), then ends the hold, so that no block run outside a
//      cycle believes it holds the lock;
//  PY4 the host's iterator takes the lock (acquire, pairs with PY3), stores
//      the last answer, and copies the oldest queued script into a hand-out
//      buffer, marking the block REQ_TAKEN. Only the iterating thread
//      touches the hand-out buffers, so the host never reads a block's cells
//      unlocked;
//  PY5 with nothing queued it releases the lock (PY6) and waits on
//      python_wait_sem (acquire, pairs with PY3 or PY7), then looks at
//      PYSTATE_STOPPING;
//  PY6 it releases the lock (release, pairs with the next PY1) and returns
//      the copy, its answer to come in its next call;
//  PY7 at stop __cleanup_py_ext stores PYSTATE_STOPPING, then releases
//      python_wait_sem (pairs with PY5): a woken iterator sees STOPPING;
//  PY8 __init_py_ext clears the table before it stores 0 in PythonState, so
//      an iterator that sees the word cleared after a restart also sees the
//      cleared table;
//  PY9 one iterator at a time, and none across a restart: a caller marks
//      itself inside (iterator_busy), then looks at PYSTATE_STOPPING; the
//      stop stores STOPPING (PY7), and once the semaphores are closed (every
//      wait of an iterator inside then fails at once) waits until no caller
//      is inside. Both sides use sequentially consistent accesses, so either
//      the caller sees STOPPING or the stop sees the caller. The word is
//      STOPPING from load to the first start, so a restart's init never
//      meets an iterator.
// PythonState is the one word the host reads without the lock, hence atomic;
// all its accesses are sequentially consistent. The hold is the cycle's own:
// only the thread that runs the cycles touches it (one thread at a time,
// ordered by the cycle thread's start and join).
//
// The request table is a ring. The cycle queues into the slot at
// Current_PLC_EvalFB and advances it; the host serves the slot at
// Current_Python_EvalFB and, once it has stored the answer, empties that slot
// and advances. The occupied slots therefore run from the served index to the
// queueing index in queueing order, and a block occupies at most one of them
// (it queues only from REQ_IDLE and leaves the table when answered), unless
// it was initialised again or its REQ_STATE forced while queued: the host
// drops such entries, whose block is not queued, when it reaches them. An
// occupied queueing slot means the table is full: the block stays armed and
// queues in a later cycle, so no request is overwritten.
#include "py_ext.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "plc_sync.h"

namespace {

std::atomic<uint32_t> PythonState{PYSTATE_STOPPING};
PYTHON_EVAL* EvalFBs[PY_EVAL_SLOTS];
int Current_PLC_EvalFB = 0;
int Current_Python_EvalFB = 0;
// One NUL-terminated copy of a handed-out script per slot.
char handout_text[PY_EVAL_SLOTS][sizeof(iec_string::body) + 1];

constexpr iec_bool TRUE_ = 1;
constexpr iec_bool FALSE_ = 0;

int next_slot(int index) { return (index + 1) % PY_EVAL_SLOTS; }

bool wake_host = false;  // a request was queued under the hold

bool cycle_holds_lock() {
  python_hold& hold = python_cycle_hold;
  if (hold == python_hold::untried) hold = TryLockPython() ? python_hold::held : python_hold::refused;  // PY1: PY6
  return hold == python_hold::held;
}

bool stopping() { return PythonState.load() & PYSTATE_STOPPING; }

void arm_on_trigger(int32_t polling, PYTHON_EVAL* data) {
  iec_bool trigger = data->TRIGGER.value;
  if (!trigger) guarded_store(data->DONE, FALSE_);
  if (trigger && (!data->TRIGGER_MEM.value || polling) && !data->ARMED.value) {
    guarded_store(data->ARMED, TRUE_);
    guarded_store(data->PENDING_SCRIPT, data->SCRIPT.value);
  }
  guarded_store(data->TRIGGER_MEM, trigger);
}

void take_over_answer(int32_t polling, PYTHON_EVAL* data) {
  if (data->REQ_STATE.value != REQ_REPLIED) {
    if (polling) guarded_store(data->DONE, FALSE_);
    return;
  }
  guarded_store(data->ANSWER, data->TRANSFER_BUF.value);
  guarded_store(data->DONE, TRUE_);
  guarded_store(data->REQ_STATE, REQ_IDLE);
  if (!polling) guarded_store(data->ARMED, FALSE_);
}

void queue_request(int32_t polling, PYTHON_EVAL* data) {
  if (!data->ARMED.value || data->REQ_STATE.value != REQ_IDLE) return;
  PYTHON_EVAL*& slot = EvalFBs[Current_PLC_EvalFB];
  if (slot) return;  // table full: stays armed
  slot = data;
  guarded_store(data->TRANSFER_BUF, data->PENDING_SCRIPT.value);
  if (polling)
    guarded_store(data->ARMED, FALSE_);
  else
    guarded_store(data->DONE, FALSE_);
  guarded_store(data->REQ_STATE, REQ_QUEUED);
  wake_host = true;  // PY2
  Current_PLC_EvalFB = next_slot(Current_PLC_EvalFB);
}

// The answer replaces the text (a null answer empties it, leaving the body
// bytes); a forced TRANSFER_BUF keeps its length and takes the answer's
// characters, zero-padded to that length.
void write_answer(var_cell<iec_string>& buf, const char* answer_text) {
  iec_string& text = buf.value;
  bool forced = is_forced(buf);
  if (!answer_text) {
    if (!forced) text.len = 0;
    return;
  }
  size_t length = strnlen(answer_text, sizeof text.body);
  if (!forced) {
    text.len = static_cast<uint8_t>(length);
    memcpy(text.body, answer_text, length);
    return;
  }
  size_t kept = string_length(text);
  size_t copied = std::min(length, kept);
  memcpy(text.body, answer_text, copied);
  memset(text.body + copied, 0, kept - copied);
}

// Under the lock. An answer when nothing is being evaluated is dropped.
void store_answer(const char* answer_text) {
  PYTHON_EVAL*& slot = EvalFBs[Current_Python_EvalFB];
  if (!slot || slot->REQ_STATE.value != REQ_TAKEN) return;
  write_answer(slot->TRANSFER_BUF, answer_text);
  guarded_store(slot->REQ_STATE, REQ_REPLIED);
  slot = nullptr;
  Current_Python_EvalFB = next_slot(Current_Python_EvalFB);
}

// Under the lock, after store_answer. An entry whose block is not queued has
// left the handshake (initialised again, or its REQ_STATE forced): it is
// dropped, so that it does not hold up the requests queued after it.
PYTHON_EVAL* queued_request() {
  for (int k = 0; k < PY_EVAL_SLOTS; ++k) {
    PYTHON_EVAL*& slot = EvalFBs[Current_Python_EvalFB];
    if (!slot || slot->REQ_STATE.value == REQ_QUEUED) return slot;
    slot = nullptr;
    Current_Python_EvalFB = next_slot(Current_Python_EvalFB);
  }
  return nullptr;
}

// Under the lock.
char* hand_out(PYTHON_EVAL* block) {
  guarded_store(block->REQ_STATE, REQ_TAKEN);
  const iec_string& script = block->TRANSFER_BUF.value;
  size_t length = string_length(script);
  char* text = handout_text[Current_Python_EvalFB];
  memcpy(text, script.body, length);
  text[length] = '\0';
  return text;
}

}  // namespace

void __PythonEvalFB(int32_t polling, PYTHON_EVAL* instance) {
  arm_on_trigger(polling, instance);
  if (!cycle_holds_lock()) return;
  take_over_answer(polling, instance);
  queue_request(polling, instance);
}

int32_t __init_py_ext(int argc, char** argv) {
  std::fill(std::begin(EvalFBs), std::end(EvalFBs), nullptr);
  Current_PLC_EvalFB = 0;
  Current_Python_EvalFB = 0;
  PythonState.store(0);  // PY8
  return 0;
}

python_hold python_cycle_hold = python_hold::outside;

void __retrieve_py_ext(void) { python_cycle_begin(); }
void __publish_py_ext(void) { python_cycle_end(); }

// The wake-up is given while the lock is still held; python_cycle_end ends
// the hold once the lock is gone, so no block run outside a cycle believes
// it holds it.
void python_release_hold(void) {
  if (wake_host) UnBlockPythonCommands();  // PY3: PY5
  UnLockPython();                          // PY3: PY4
  wake_host = false;
}

void __cleanup_py_ext(void) {
  PythonState.store(PYSTATE_STOPPING);  // PY7: PY9
  UnBlockPythonCommands();              // PY7: PY5
}

namespace {

// An answer belongs to the script that the same caller took, and the
// handshake does not record who took it: one caller at a time.
std::atomic<bool> iterator_busy{false};

char* iterate(const char* answer_text, void** block_out) {
  if (LockPython() != 0) return nullptr;  // PY4: PY3
  store_answer(answer_text);
  PYTHON_EVAL* block;
  while (!(block = queued_request())) {
    UnLockPython();                                               // PY6: PY1
    if (WaitPythonCommands() != 0 || stopping()) return nullptr;  // PY5: PY3, PY7
    if (LockPython() != 0) return nullptr;                        // PY4: PY3
  }
  char* text = hand_out(block);
  if (block_out) *block_out = block;
  UnLockPython();  // PY6: PY1
  return text;
}

}  // namespace

char* PythonIterator(const char* answer_text, void** block_out) {
  if (iterator_busy.exchange(true)) return nullptr;                     // PY9
  char* text = stopping() ? nullptr : iterate(answer_text, block_out);  // PY9: PY7
  iterator_busy.store(false);
  return text;
}

void wait_until_no_python_iterator(void) {
  while (iterator_busy.load()) std::this_thread::yield();  // PY9
}
