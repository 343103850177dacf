// The retain step: what start, cycle and stop do for the retain store.
//
// A save is one of two kinds. With the writer running (the normal case) the
// cycle copies the retained values into the writer's snapshot buffer through
// the work list of plc_cycle_plan and hands it over; the writer thread makes
// the file. Without it (its buffers or thread could not be had) the cycle
// writes the file itself, one Retain per retained row in table order.
#include "plc_retain_step.h"

#include <cstdio>
#include <cstring>

#include "plc_cycle_plan.h"
#include "plc_debugger.h"
#include "plc_log.h"
#include "plc_retain.h"
#include "plc_retain_writer.h"

uint32_t retain_offset = 0;

namespace {

// One row's retained bytes through `move` (Retain or Remind) at
// retain_offset, which then advances; other rows are passed over.
template <void (*move)(uint32_t offset, uint32_t count, void* bytes)>
void retained_row(const debug_var_row* row) {
  void* real = nullptr;
  uint8_t flags = 0;
  UnpackVar(row, &real, &flags);
  if (!(flags & VAR_RETAIN_FLAG)) return;
  uint32_t size = TypeSize(row->type_code);
  move(retain_offset, size, real);
  retain_offset += size;
}

// What the running PLC's start restored, for GetRetainRestored: the file
// read (null: none) and, for the backup, why the main file was passed over.
// Set by the start and cleared by the stop, with no cycle thread running.
const char* restored_file = nullptr;
const char* main_passed_over = nullptr;

}  // namespace

void RemindIterator(const debug_var_row* row) { retained_row<Remind>(row); }

void retain_start(void) {
  restored_file = nullptr;
  retain_offset = 0;
  InitRetain();
  if (CheckRetainBuffer()) {
    __for_each_variable_do(RemindIterator);
    restored_file = retain_restored_from();
    main_passed_over = retain_main_problem();
  } else {
    static const char warning[] = "RETAIN memory invalid - defaults used";
    LogMessage(1, warning, sizeof warning);
  }
  retain_offset = 0;
  ValidateRetainBuffer();  // no save is open: closes the stream the restore read
  if (retain_info.data_size) retain_writer_start(retain_info.data_size);
}

void retain_save_now(void) {
  if (uint8_t* snapshot = retain_writer_snapshot()) {
    cycle_plan_snapshot(snapshot);
    retain_writer_hand_over();
    return;
  }
  retain_begin_save();
  retain_offset = 0;
  __for_each_variable_do(retained_row<Retain>);
  ValidateRetainBuffer();
}

void retain_prefault(void) {
  if (uint8_t* snapshot = retain_writer_snapshot()) memset(snapshot, 0, retain_info.data_size);
}

void retain_stop(void) {
  retain_writer_stop();
  CleanupRetain();
  restored_file = nullptr;
}

int GetRetainRestored(char* text, uint32_t capacity) {
  if (!text || capacity == 0) return -1;
  text[0] = '\0';
  if (!restored_file) return 0;
  if (restored_file == rb_file) {
    snprintf(text, capacity, "retain restored from %s", restored_file);
    return 2;
  }
  snprintf(text, capacity, "retain restored from %s (main file invalid: %s)", restored_file, main_passed_over);
  return 1;
}
