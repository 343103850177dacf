// The expansion of POU variable lists (VAR and FB entries, as in
// pou_variables.def) into rows of the debug variable table: one row per
// variable of every program instance, in declaration order, nested
// instances in place. A cell that does not hold its declared IEC type's
// value does not compile.
#pragma once

#include <cstdint>

#include "app_interface.h"
#include "iec_types.h"

template <typename T>
constexpr debug_var_row debug_row(var_cell<T>& cell, uint32_t type_code) {
  return {&cell, type_code};
}

#define DEBUG_ROW(self, name, type, initial, storage) \
  debug_row<iec_type_##type::value_type>(self.name, TYPE_CODE_##type),
// Blocks with nested instances of their own would need one more level here:
// the preprocessor does not re-enter DEBUG_INSTANCE_ROWS, and the unexpanded
// call would fail to compile.
#define DEBUG_INSTANCE_ROWS(self, name, type) type##_VARIABLES(DEBUG_ROW, DEBUG_INSTANCE_ROWS, self.name)
// The rows of a resource's program instance, the object resource__instance.
#define DEBUG_PROGRAM_ROWS(resource, instance, program) \
  program##_VARIABLES(DEBUG_ROW, DEBUG_INSTANCE_ROWS, resource##__##instance)
