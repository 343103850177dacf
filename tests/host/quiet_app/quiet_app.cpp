// A test application that logs nothing and retains nothing: a 20 ms cycle
// that counts, for a view whose log must stay empty.
//
// Built as its own PLC library, beside its listing
// (PLC_Quelvarinto.variables.csv in this folder).
#include "app_interface.h"
#include "iec_types.h"

uint64_t common_ticktime__ = 20000000;  // 20 ms
uint32_t greatest_tick_count__ = 0;

namespace {

struct program {
  var_cell<uint32_t> CYCLES;
} app;

}  // namespace

const debug_var_row dbgvardsc[] = {{&app.CYCLES, TYPE_CODE_UDINT}};
const uint32_t dbgvardsc_count = 1;

void config_init__(void) { app.CYCLES = {0, 0}; }

void config_run__(uint32_t) { guarded_store(app.CYCLES, app.CYCLES.value + 1); }
