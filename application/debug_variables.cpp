// The debug variable table: one row per variable of every program instance,
// expanded from the same variable lists as the records and their init, so
// row order is declaration order, nested instances in place. Constant data.
#include "Res0.h"
#include "app_interface.h"

#define DEBUG_ROW(self, name, type, initial, storage) {&self.name, TYPE_CODE_##type},
// Blocks with nested instances of their own would need one more level here:
// the preprocessor does not re-enter DEBUG_INSTANCE_ROWS, and the unexpanded
// call would fail to compile.
#define DEBUG_INSTANCE_ROWS(self, name, type) type##_VARIABLES(DEBUG_ROW, DEBUG_INSTANCE_ROWS, self.name)
#define DEBUG_PROGRAM_ROWS(resource, instance, program) \
  program##_VARIABLES(DEBUG_ROW, DEBUG_INSTANCE_ROWS, resource##__##instance)

const debug_var_row dbgvardsc[] = {RES0_INSTANCES(DEBUG_PROGRAM_ROWS)};
const uint32_t dbgvardsc_count = sizeof(dbgvardsc) / sizeof(dbgvardsc[0]);
static_assert(sizeof(dbgvardsc) / sizeof(dbgvardsc[0]) == 130, "the host indexes 130 variables");
