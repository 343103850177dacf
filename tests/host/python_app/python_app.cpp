// A test application for the host's Python server: PYTHON_EVAL blocks with
// an expression, statements and a failing script, a PYTHON_POLL and a
// PYTHON_GEAR with a slow script, all triggered from the first cycle. A
// cycle counter shows that the cycle goes on while scripts run.
//
// Built as its own PLC library. Its variable lists, python_app_variables.def,
// give both the table's rows and the listing PLC_Quelvarinto.variables.csv
// that the build writes beside the library.
#include <cstring>

#include "app_interface.h"
#include "debug_rows.h"
#include "python_app_variables.def"
#include "python_blocks.h"

uint64_t common_ticktime__ = 10000000;  // 10 ms
uint32_t greatest_tick_count__ = 0;

namespace {

struct program {
  var_cell<uint32_t> CYCLES;
  PYTHON_EVAL EXPR, STMT, FAIL;
  PYTHON_POLL POLL;
  PYTHON_GEAR GEAR;
} RES0__INSTANCE0;  // the name the table's rows expand to
program& app = RES0__INSTANCE0;

void set_text(var_cell<iec_string>& cell, const char* text) {
  cell.value.len = static_cast<uint8_t>(std::strlen(text));
  std::memcpy(cell.value.body, text, cell.value.len);
}

void arm(PYTHON_EVAL& block, const char* script) {
  set_text(block.SCRIPT, script);
  block.TRIGGER.value = 1;
}

}  // namespace

const debug_var_row dbgvardsc[] = {RES0_INSTANCES(DEBUG_PROGRAM_ROWS)};
const uint32_t dbgvardsc_count = sizeof(dbgvardsc) / sizeof(dbgvardsc[0]);

void config_init__(void) {
  app.CYCLES = {0, 0};
  for (PYTHON_EVAL* block : {&app.EXPR, &app.STMT, &app.FAIL}) PYTHON_EVAL_init__(block, 0);
  PYTHON_POLL_init__(&app.POLL, 0);
  PYTHON_GEAR_init__(&app.GEAR, 0);
  arm(app.EXPR, "6*7");
  arm(app.STMT, "import time; started = time.time()");
  arm(app.FAIL, "1/0");
  arm(app.POLL, "counter()");  // defined by the test's --python-init file
  set_text(app.GEAR.SCRIPT, "slow()");
  app.GEAR.TRIGGER.value = 1;
  app.GEAR.PERIOD.value = 5;
}

void config_run__(uint32_t) {
  guarded_store(app.CYCLES, app.CYCLES.value + 1);
  PYTHON_EVAL_body__(&app.EXPR);
  PYTHON_EVAL_body__(&app.STMT);
  PYTHON_EVAL_body__(&app.FAIL);
  PYTHON_POLL_body__(&app.POLL);
  PYTHON_GEAR_body__(&app.GEAR);
}
