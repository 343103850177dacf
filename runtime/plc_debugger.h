// The debugger: the variable table's type codes and cell layouts, the
// per-cycle steps (forced outputs and trace, through the work lists of
// plc_cycle_plan; the retain save between them is plc_retain_step's), and
// the exports that select and force variables and hand traces to the host.
// The type codes are those of tables/iec_type_codes.def.
#pragma once

#include <cstdint>

#include "PLC_Quelvarinto.h"
#include "app_interface.h"

// A variable reached through a pointer: the real value's address, the flag
// byte, and the forced value at the value type's natural alignment.
template <typename T>
struct ref_cell {
  T* value;
  uint8_t flags;
  T forced;
};

constexpr int32_t BUFFER_FREE = 0;
constexpr int32_t BUFFER_BUSY = 1;

// The trace buffer, the next free byte in it, and whose it is (BUFFER_FREE:
// the cycle may fill it; BUFFER_BUSY: the host holds the last trace).
PLC_API uint8_t debug_buffer[PLC_TRACE_BUFFER_SIZE];
PLC_API uint8_t* buffer_cursor;
PLC_API int32_t buffer_state;
// Retained bytes counted by the last GetRetainSize.
PLC_API uint32_t retain_size;

typedef void (*debug_row_step)(const debug_var_row* row);

// Size of a type code's value (0 above 59).
PLC_API uint8_t TypeSize(uint32_t type_code);
// Resolves a row: stores the real value's address in *real_value_out (left
// unchanged for codes above 59) and the reported flags in *flags_out; returns
// the address of the value to report (the forced value of a forced reference).
PLC_API void* UnpackVar(const debug_var_row* row, void** real_value_out, uint8_t* flags_out);
// Calls `step` for every row whose code is not 60, in table order.
PLC_API void __for_each_variable_do(debug_row_step step);
PLC_API void GetRetainSizeIterator(const debug_var_row* row);
PLC_API uint32_t GetRetainSize(void);

PLC_API void DebugIterator(const debug_var_row* row);
PLC_API void RetainIterator(const debug_var_row* row);
PLC_API void ResetDebugVariablesIterator(const debug_var_row* row);

// Cycle hooks. __open_force_mailbox runs first in __init: from then until
// __cleanup_debug, selection and forcing changes reach the cells through the
// cycle thread.
PLC_API void __open_force_mailbox(void);
PLC_API void __init_debug(void);
PLC_API void __retrieve_debug(void);
PLC_API void __publish_debug(void);
PLC_API void __cleanup_debug(void);
// The cycle's steps, in __run's order; __publish_debug is the last two with
// the retain step between them. None waits for the host.
// Before the application runs: selection and forcing changes a host made
// since the last cycle reach the cells, so that this cycle's program already
// sees them.
void debugger_take_changes(void);
// After the application: changes staged meanwhile go in, then every forced
// output's forced value is copied over its real variable.
void debugger_impose_forced(void);
// After the retain step: when the debug section and the trace buffer are
// free, the trace of the selected rows is made and handed to the host.
void debugger_publish_trace(void);
// On the cycle thread before its first cycle: writes to the buffers the
// cycle fills, so that their pages are present.
void debugger_prefault(void);
