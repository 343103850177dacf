// The debug variable table: one row per variable of every program instance,
// expanded from the same variable lists as the records and their init, so
// row order is declaration order, nested instances in place. Constant data.
#include "Res0.h"
#include "app_interface.h"
#include "debug_rows.h"

const debug_var_row dbgvardsc[] = {RES0_INSTANCES(DEBUG_PROGRAM_ROWS)};
const uint32_t dbgvardsc_count = sizeof(dbgvardsc) / sizeof(dbgvardsc[0]);
static_assert(sizeof(dbgvardsc) / sizeof(dbgvardsc[0]) == 130, "the host indexes 130 variables");
