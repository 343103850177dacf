// What the runtime expects of the application linked with it: the
// configuration entry points and constants, and the debug variable table.
#pragma once

#include <cstdint>

#include "PLC_Quelvarinto.h"

PLC_API uint64_t common_ticktime__;
PLC_API uint32_t greatest_tick_count__;

PLC_API void config_init__(void);
PLC_API void config_run__(uint32_t tick);

// One debuggable variable: the address of its cell and its type code
// (class * 20 + base index; 60 marks a row to skip).
struct debug_var_row {
  void* cell;
  uint32_t type_code;
};

PLC_API const debug_var_row dbgvardsc[];
// Number of rows of dbgvardsc.
PLC_API const uint32_t dbgvardsc_count;
