// The LOGGER block: logs TEXT at level SEVERITY on each rising edge of
// TRIGGER seen while enabled.
#pragma once

#include <cstdint>

#include "PLC_Quelvarinto.h"
#include "iec_types.h"

// The log level, a 32-bit enumeration.
enum LOGLEVEL : int32_t {
  LOGLEVEL__CRITICAL = 0,
  LOGLEVEL__WARNING = 1,
  LOGLEVEL__INFO = 2,
  LOGLEVEL__DEBUG = 3,
};

struct LOGGER {
  var_cell<iec_bool> EN;
  var_cell<iec_bool> ENO;
  var_cell<iec_bool> TRIGGER;
  var_cell<iec_string> TEXT;
  var_cell<LOGLEVEL> SEVERITY;
  var_cell<iec_bool> TRIGGER_MEM;  // TRIGGER as seen by the previous enabled execution
};

PLC_API void LOGGER_init__(LOGGER* instance, iec_bool retain);
PLC_API void LOGGER_body__(LOGGER* self);
