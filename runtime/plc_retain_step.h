// The retain store's part in start, cycle and stop: the restore from the
// retain file at start, the save decision and the snapshot in every cycle,
// and the retain writer's start and stop. The file itself is plc_retain's,
// the writing thread plc_retain_writer's.
#pragma once

#include <cstdint>

#include "PLC_Quelvarinto.h"
#include "app_interface.h"
#include "plc_retain.h"

// Running offset into the retained data during a walk over the table.
PLC_API uint32_t retain_offset;

// The restore's step for one row: reads a retained variable's bytes from the
// validated file at retain_offset, and advances it.
PLC_API void RemindIterator(const debug_var_row* row);

// At start, after the configuration's init and before the cycle thread
// exists: restores the retained variables from the main file or its backup
// (or logs that the defaults are used), keeps which file it read for
// GetRetainRestored, then starts the retain writer.
void retain_start(void);
// Cycle thread: the save the retain step makes once it found one due.
void retain_save_now(void);
// Cycle thread, after the forced outputs and before the trace, so that a
// forced output is saved with its forced value: when a save is due, the
// retained values go to the writer as a snapshot, or are written here when
// no writer runs. Never waits for the writer.
inline void retain_save_if_due(void) {
  if (retain_save_due()) retain_save_now();
}
// On the cycle thread before its first cycle: writes to the snapshot buffer,
// so that its pages are present.
void retain_prefault(void);
// At stop, after the cycle thread has ended: writes what was handed over,
// ends the writer and frees the build identity.
void retain_stop(void);
