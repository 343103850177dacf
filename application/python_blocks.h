// The Python evaluation blocks PYTHON_EVAL, PYTHON_POLL and PYTHON_GEAR. The
// first two share their record and their step with the bridge (py_ext.h).
#pragma once

#include "PLC_Quelvarinto.h"
#include "iec_types.h"
#include "py_ext.h"

struct PYTHON_GEAR {
  var_cell<iec_bool> EN;
  var_cell<iec_bool> ENO;
  var_cell<iec_uint> PERIOD;
  var_cell<iec_bool> TRIGGER;
  var_cell<iec_string> SCRIPT;
  var_cell<iec_bool> DONE;
  var_cell<iec_string> ANSWER;
  PYTHON_EVAL EVALUATOR;
  var_cell<iec_uint> CYCLE_COUNT;
  var_cell<iec_uint> NEXT_COUNT;
  var_cell<iec_bool> PERIOD_DONE;
  var_cell<iec_uint> COUNT_SEL;
  var_cell<iec_bool> FIRE;
};

PLC_API void PYTHON_EVAL_init__(PYTHON_EVAL* data__, iec_bool retain);
PLC_API void PYTHON_EVAL_body__(PYTHON_EVAL* data__);
PLC_API void PYTHON_POLL_init__(PYTHON_POLL* data__, iec_bool retain);
PLC_API void PYTHON_POLL_body__(PYTHON_POLL* data__);
PLC_API void PYTHON_GEAR_init__(PYTHON_GEAR* data__, iec_bool retain);
PLC_API void PYTHON_GEAR_body__(PYTHON_GEAR* data__);
