// The debugger: type codes and cell layouts, the per-row steps, the cycle's
// steps, selection, forcing and the trace hand-over.
//
// A cycle does not walk the table: it runs the work lists of plc_cycle_plan
// (forced outputs, then plc_retain_step's snapshot of the retained values
// when a save is due, then the trace), which are rebuilt whenever the flags
// change: at start, and on the cycle thread after it applied staged changes.
//
// Force mailbox. The program, the work lists and the trace read flag bytes
// and forced values outside any lock, so while the PLC runs only the cycle
// thread writes them: RegisterDebugVariable and ResetDebugVariables stage
// their effect and the cycle applies it. "Running" (mailbox.deferring) lasts
// from __open_force_mailbox, first thing in __init, to __cleanup_debug,
// after the cycle thread has ended.
//  FM1 a host enters mailbox.cs (acquire): the cycle's last application
//      (FM6) is ordered before its staging;
//  FM2 it stages the change in the mailbox, then sets mailbox_pending
//      (release, pairs with FM4), under the lock;
//  FM3 it leaves mailbox.cs (release, pairs with FM5): every staged byte is
//      ordered before the application;
//  FM4 the cycle loads mailbox_pending (acquire, pairs with FM2), a hint that
//      keeps the lock out of cycles with nothing staged; a stale false only
//      delays a change to the next look. It looks three times a cycle:
//      before the program, before the forced outputs, and inside the debug
//      section before the trace;
//  FM5 it tries mailbox.cs without waiting (acquire, pairs with FM3) and,
//      holding it, applies the staged changes to the cells, empties the
//      mailbox and clears mailbox_pending (relaxed: the lock orders it before
//      the next FM2). A host that holds mailbox.cs leaves the changes to the
//      next look;
//  FM6 it leaves mailbox.cs (release, pairs with the next FM1).
//  FM0 while not running a host applies its change to the cells itself,
//      under mailbox.cs, and the switch (set_deferring) applies what is
//      staged. The cycle thread's start (after __init) and its join (before
//      __cleanup_debug) order those writes against the cycle's.
// So the program and the trace see a forced value wholly old or wholly new,
// and a program store can never race with a force (the guarded store and the
// force run on the same thread).
//
// Trace hand-over. buffer_state says whose debug_buffer and buffer_cursor
// are: FREE the cycle's, BUSY the host's. It moves FREE -> BUSY only by the
// cycle's compare-exchange and BUSY -> FREE only by the host's.
//  TR0 __init_debug frees the buffer and resets the cursor before the cycle
//      thread starts, which orders both before the first TR2;
//  TR1 the cycle tries the debug section (debug_sem, taken without waiting:
//      acquire, pairs with the release in the host's resumeDebug): a
//      selection change made inside the section is wholly staged, and FM4
//      and FM5 take the rest of it in before the trace;
//  TR2 it claims the buffer, FREE -> BUSY (fully ordered, pairs with TR6):
//      the host's reads of the last trace are ordered before the new fill;
//  TR3 it fills the buffer and stores buffer_cursor (relaxed);
//  TR4 debug_transfer (plc_sync.h; InitiateDebugTransfer as an export)
//      stores __debug_tick (release), then releases debug_wait_sem (release,
//      pairs with TR5): the fill, the cursor and the tick are ordered before
//      the reader's reads;
//  TR5 the reader takes debug_wait_sem (acquire, pairs with TR4), loads
//      __debug_tick (acquire) and buffer_cursor, and reads the buffer;
//  TR6 FreeDebugData gives the buffer back, BUSY -> FREE (fully ordered,
//      pairs with TR2);
//  TR7 at stop, after the cycle thread's join, __cleanup_debug resets
//      buffer_cursor and does TR4 once more: a blocked reader wakes to an
//      empty trace. A reader woken by the last cycle's TR4 may be reading
//      buffer_cursor meanwhile, hence its atomic accesses.
// Hand-overs the reader has not collected merge (debug_wait_sem counts to 1
// only), and __debug_tick then holds the newest tick.
#include "plc_debugger.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "iec_types.h"
#include "plc_cycle_plan.h"
#include "plc_platform.h"
#include "plc_retain.h"
#include "plc_retain_step.h"
#include "plc_sync.h"
#include "plc_thread_checks.h"

namespace {

struct base_layout {
  uint8_t size;           // of the value
  uint8_t forced_offset;  // of the forced value in a ref_cell
};

template <typename T>
constexpr base_layout layout_of() {
  return {static_cast<uint8_t>(sizeof(T)), static_cast<uint8_t>(offsetof(ref_cell<T>, forced))};
}

#define BASE_LAYOUT(name, c_type, base, size) layout_of<c_type>(),
constexpr base_layout base_layouts[TYPE_CODE_BASES] = {IEC_BASE_TYPES(BASE_LAYOUT)};
#undef BASE_LAYOUT
#define BASE_SIZE_CHECK(name, c_type, base, bytes) \
  static_assert(base_layouts[base].size == bytes, "value size of " #name);
IEC_BASE_TYPES(BASE_SIZE_CHECK)
#undef BASE_SIZE_CHECK

// The layout of a code's base type, in any class.
const base_layout& base_layout_of(uint32_t code) { return base_layouts[type_code_base(code)]; }

constexpr uint32_t FIRST_INVALID_CODE = TYPE_CODE_SKIP;
constexpr uint8_t DEBUG_AND_FORCE = VAR_DEBUG_FLAG | VAR_FORCE_FLAG;
constexpr uint8_t FORCED_OUTPUT = VAR_FORCE_FLAG | VAR_OUTPUT_FLAG;

bool is_reference(uint32_t code) { return code >= TYPE_CODE_FIRST_REF; }
bool is_output_reference(uint32_t code) { return code >= TYPE_CODE_FIRST_OUT_REF; }
bool is_string(uint32_t code) { return type_code_base(code) == TYPE_CODE_STRING; }

uint8_t* cell_of(const debug_var_row* row) { return static_cast<uint8_t*>(row->cell); }

uint8_t& flag_byte(const debug_var_row* row) {
  uint32_t code = row->type_code;
  return is_reference(code) ? cell_of(row)[sizeof(void*)] : cell_of(row)[base_layouts[code].size];
}

void* referenced_value(const debug_var_row* row) {
  void* value;
  memcpy(&value, row->cell, sizeof value);
  return value;
}

void* forced_value(const debug_var_row* row) { return cell_of(row) + base_layout_of(row->type_code).forced_offset; }

struct resolved_row {
  void* reported;
  void* real;
  uint8_t flags;
  uint8_t size;
};

resolved_row resolve(const debug_var_row* row) {
  uint32_t code = row->type_code;
  if (code >= FIRST_INVALID_CODE) return {nullptr, nullptr, 0, 0};
  uint8_t size = base_layout_of(code).size;
  uint8_t flags = flags_load(flag_byte(row));
  if (!is_reference(code)) return {row->cell, row->cell, flags, size};
  void* real = referenced_value(row);
  void* reported = (flags & VAR_FORCE_FLAG) ? forced_value(row) : real;
  if (is_output_reference(code)) flags |= VAR_OUTPUT_FLAG;
  return {reported, real, flags, size};
}

// Every walk over the table is this loop.
template <typename Step>
void walk_rows(Step step) {
  const uint32_t count = dbgvardsc_count;
  for (uint32_t i = 0; i < count; ++i)
    if (dbgvardsc[i].type_code != TYPE_CODE_SKIP) step(&dbgvardsc[i]);
}

// A walk with its step inlined.
template <void (*step)(const debug_var_row*)>
void for_each_row(void) {
  walk_rows([](const debug_var_row* row) { step(row); });
}

// A STRING is traced as its length byte and the characters in use; a length
// beyond the body is cut to the body.
uint32_t traced_size(const debug_var_row* row, const resolved_row& r) {
  if (!is_string(row->type_code)) return r.size;
  return 1u + string_length(*static_cast<const iec_string*>(r.reported));
}

uint8_t* cursor_load(void) { return std::atomic_ref<uint8_t*>(buffer_cursor).load(std::memory_order_relaxed); }
void cursor_store(uint8_t* at) { std::atomic_ref<uint8_t*>(buffer_cursor).store(at, std::memory_order_relaxed); }

void retain_row(const resolved_row& r) {
  if (!(r.flags & VAR_RETAIN_FLAG)) return;
  Retain(retain_offset, r.size, r.real);
  retain_offset += r.size;
}

void impose_forced_output(const resolved_row& r, uint32_t count) {
  if ((r.flags & FORCED_OUTPUT) == FORCED_OUTPUT) memmove(r.real, r.reported, count);
}

void trace_row(const debug_var_row* row) {
  resolved_row r = resolve(row);
  if (!(r.flags & (VAR_DEBUG_FLAG | VAR_RETAIN_FLAG))) return;
  if (r.flags & VAR_DEBUG_FLAG) {
    uint32_t count = traced_size(row, r);
    uint8_t* at = cursor_load();
    if (count <= static_cast<size_t>(debug_buffer + sizeof debug_buffer - at)) {
      memcpy(at, r.reported, count);
      cursor_store(at + count);
    }
    impose_forced_output(r, count);
  }
  retain_row(r);
}

void retain_walk_row(const debug_var_row* row) {
  resolved_row r = resolve(row);
  if (!(r.flags & (VAR_DEBUG_FLAG | VAR_RETAIN_FLAG))) return;
  if (r.flags & VAR_DEBUG_FLAG) impose_forced_output(r, r.size);
  retain_row(r);
}

void reset_row(const debug_var_row* row) {
  if (row->type_code < FIRST_INVALID_CODE) flags_and(flag_byte(row), static_cast<uint8_t>(~DEBUG_AND_FORCE));
}

// Writes a force into the cell (and, for an output reference, into the real
// variable), then adds the selection bits.
void apply_force(const debug_var_row* row, uint8_t bits, const void* value) {
  uint32_t code = row->type_code;
  if (value) {
    uint8_t size = base_layout_of(code).size;
    if (!is_reference(code)) {
      memcpy(row->cell, value, size);
    } else {
      memcpy(forced_value(row), value, size);
      if (is_output_reference(code)) memcpy(referenced_value(row), value, size);
    }
  }
  flags_or(flag_byte(row), bits);
}

// Staged selection and forcing changes. Every row that can be forced has a
// value of at least one byte and the values of all rows fit the trace buffer,
// so a table that keeps that bound never has more distinct rows to stage.
struct staged_change {
  uint32_t row;
  uint8_t bits;  // added after a staged reset
  bool has_value;
  alignas(8) uint8_t value[sizeof(iec_string)];
};

struct {
  plc_cs cs;
  bool deferring;  // the PLC runs: changes wait for the cycle
  bool reset;      // a reset precedes the staged changes
  uint32_t count;
  staged_change changes[sizeof(debug_buffer)];
} mailbox;

std::atomic<bool> mailbox_pending{false};
thread_mark mailbox_holder;

void enter_mailbox(void) {
  plc_os.cs_enter(&mailbox.cs);  // FM1: FM6
  mailbox_holder.set();
}
bool try_enter_mailbox(void) {
  if (!plc_os.cs_try_enter(&mailbox.cs)) return false;  // FM5: FM3
  mailbox_holder.set();
  return true;
}
void leave_mailbox(void) {
  mailbox_holder.clear();
  plc_os.cs_leave(&mailbox.cs);  // FM3 on a host: FM5; FM6 on the cycle: FM1
}

// Prioritised: made before, and deleted after, the load and unload functions
// of plc_main run (the unload may stop a running PLC, whose cleanup uses it).
__attribute__((constructor(200))) void mailbox_init(void) { plc_os.cs_init(&mailbox.cs); }
__attribute__((destructor(200))) void mailbox_destroy(void) { plc_os.cs_delete(&mailbox.cs); }

staged_change* staged_entry(uint32_t index) {
  for (uint32_t i = 0; i < mailbox.count; ++i)
    if (mailbox.changes[i].row == index) return &mailbox.changes[i];
  if (mailbox.count == sizeof mailbox.changes / sizeof mailbox.changes[0]) return nullptr;
  staged_change* entry = &mailbox.changes[mailbox.count++];
  entry->row = index;
  entry->bits = 0;
  entry->has_value = false;
  return entry;
}

void stage_force(uint32_t index, uint8_t bits, const void* value) {
  assert(mailbox_holder.here());
  staged_change* entry = staged_entry(index);
  if (!entry) return;
  entry->bits |= bits;
  if (value) {
    memcpy(entry->value, value, base_layout_of(dbgvardsc[index].type_code).size);
    entry->has_value = true;
  }
  mailbox_pending.store(true, std::memory_order_release);  // FM2: FM4
}

// A reset clears the bits staged before it; staged values stay, as a direct
// reset leaves written forced values where they are.
void stage_reset(void) {
  assert(mailbox_holder.here());
  mailbox.reset = true;
  for (uint32_t i = 0; i < mailbox.count; ++i) mailbox.changes[i].bits = 0;
  mailbox_pending.store(true, std::memory_order_release);  // FM2: FM4
}

// Caller holds mailbox.cs.
void apply_staged(void) {
  assert(mailbox_holder.here());
  if (mailbox.reset) for_each_row<reset_row>();
  for (uint32_t i = 0; i < mailbox.count; ++i) {
    const staged_change& change = mailbox.changes[i];
    apply_force(&dbgvardsc[change.row], change.bits, change.has_value ? change.value : nullptr);
  }
  mailbox.reset = false;
  mailbox.count = 0;
  mailbox_pending.store(false, std::memory_order_relaxed);  // FM5: before the next FM2 by the lock
}

[[gnu::noinline]] bool apply_staged_unless_held(void) {
  if (!try_enter_mailbox()) return false;
  apply_staged();
  leave_mailbox();
  return true;
}

// Cycle thread: never waits for the host. True when changes were applied.
// The hint is looked at inline, as most cycles find nothing staged.
bool apply_staged_if_free(void) {
  assert(cycle_thread.here());
  return mailbox_pending.load(std::memory_order_acquire) && apply_staged_unless_held();  // FM4: FM2
}

// FM0: runs only while no cycle thread does.
void set_deferring(bool on) {
  enter_mailbox();
  apply_staged();
  mailbox.deferring = on;
  leave_mailbox();
}

}  // namespace

uint8_t debug_buffer[PLC_TRACE_BUFFER_SIZE];
uint8_t* buffer_cursor = debug_buffer;
int32_t buffer_state = BUFFER_FREE;
uint32_t retain_size = 0;

uint8_t TypeSize(uint32_t type_code) { return type_code < FIRST_INVALID_CODE ? base_layout_of(type_code).size : 0; }

void* UnpackVar(const debug_var_row* row, void** real_value_out, uint8_t* flags_out) {
  *flags_out = 0;
  if (row->type_code >= FIRST_INVALID_CODE) return *real_value_out;
  resolved_row r = resolve(row);
  *real_value_out = r.real;
  *flags_out = r.flags;
  return r.reported;
}

void __for_each_variable_do(debug_row_step step) { walk_rows(step); }

void GetRetainSizeIterator(const debug_var_row* row) {
  resolved_row r = resolve(row);
  if (r.flags & VAR_RETAIN_FLAG) retain_size += r.size;
}

uint32_t GetRetainSize(void) {
  retain_size = 0;
  for_each_row<GetRetainSizeIterator>();
  return retain_size;
}

void DebugIterator(const debug_var_row* row) { trace_row(row); }
void RetainIterator(const debug_var_row* row) { retain_walk_row(row); }
void ResetDebugVariablesIterator(const debug_var_row* row) { reset_row(row); }

void RegisterDebugVariable(uint32_t index, void* force) {
  if (index >= dbgvardsc_count || dbgvardsc[index].type_code >= FIRST_INVALID_CODE) return;
  uint8_t bits = force ? DEBUG_AND_FORCE : VAR_DEBUG_FLAG;
  enter_mailbox();
  if (mailbox.deferring)
    stage_force(index, bits, force);
  else
    apply_force(&dbgvardsc[index], bits, force);  // FM0
  leave_mailbox();
}

void ResetDebugVariables(void) {
  enter_mailbox();
  if (mailbox.deferring)
    stage_reset();
  else
    for_each_row<reset_row>();  // FM0
  leave_mailbox();
}

// Null outputs are refused before the wait, so no hand-over is lost.
int GetDebugData(uint32_t* tick, uint32_t* size, void** buffer) {
  if (!tick || !size || !buffer) return 1;
  if (WaitDebugData(tick) != 0) return 1;  // TR5: TR4
  *size = static_cast<uint32_t>(cursor_load() - debug_buffer);
  *buffer = debug_buffer;
  return 0;
}

// TR6: TR2.
uint32_t FreeDebugData(void) {
  return static_cast<uint32_t>(AtomicCompareExchange(&buffer_state, BUFFER_BUSY, BUFFER_FREE));
}

void __open_force_mailbox(void) { set_deferring(true); }

void __init_debug(void) {
  cursor_store(debug_buffer);  // TR0
  std::atomic_ref<int32_t>(buffer_state).store(BUFFER_FREE);
  retain_start();
  cycle_plan_build();
}

void __retrieve_debug(void) {}

void debugger_take_changes(void) {
  if (!apply_staged_if_free()) return;
  cycle_plan_build();
  cycle_plan_impose_forced();
}

void debugger_impose_forced(void) {
  if (apply_staged_if_free()) cycle_plan_build();
  cycle_plan_impose_forced();
}

namespace {

// Out of line, so that an untraced cycle pays for the look at __DEBUG alone.
[[gnu::noinline]] void trace_in_section(void) {
  plc_sem* section = debug_section_try_enter();  // TR1: the host's resumeDebug
  if (!section) return;
  // A host changes the selection only while it holds the section: one that
  // ended a change since the look in debugger_impose_forced has staged the
  // rest of it, which goes in before the trace, so a trace never shows half
  // a change.
  debugger_take_changes();  // FM4, FM5
  int32_t was = BUFFER_FREE;
  if (std::atomic_ref<int32_t>(buffer_state).compare_exchange_strong(was, BUFFER_BUSY)) {  // TR2: TR6
    cursor_store(cycle_plan_trace(debug_buffer));                                          // TR3
    debug_transfer();                                                                      // TR4: TR5
  }
  debug_section_leave(section);
}

}  // namespace

// With tracing off the cycle does not even call for the section.
void debugger_publish_trace(void) {
  if (tracing_wanted()) trace_in_section();
}

void __publish_debug(void) {
  debugger_impose_forced();
  retain_save_if_due();
  debugger_publish_trace();
}

void debugger_prefault(void) {
  if (std::atomic_ref<int32_t>(buffer_state).load() == BUFFER_FREE) memset(debug_buffer, 0, sizeof debug_buffer);
}

void __cleanup_debug(void) {
  set_deferring(false);        // FM0
  cursor_store(debug_buffer);  // TR7
  InitiateDebugTransfer();
  retain_stop();
}
