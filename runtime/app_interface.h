// What the runtime expects of the application linked with it: the
// configuration entry points and constants, and the debug variable table.
#pragma once

#include <cstdint>

#include "PLC_Quelvarinto.h"
#include "tables/iec_type_codes.def"

// common_ticktime__, the tick period, is declared for hosts too, in the
// public header.
PLC_API uint32_t greatest_tick_count__;

PLC_API void config_init__(void);
PLC_API void config_run__(uint32_t tick);

// One debuggable variable: the address of its cell and its type code
// (tables/iec_type_codes.def).
struct debug_var_row {
  void* cell;
  uint32_t type_code;
};

// Type codes by name: TYPE_CODE_WORD a WORD in place, TYPE_CODE_WORD_REF a
// reference to one, TYPE_CODE_WORD_OUT_REF an output reference.
#define TYPE_CODES_OF(name, c_type, base, size)                           \
  constexpr uint32_t TYPE_CODE_##name = base;                             \
  constexpr uint32_t TYPE_CODE_##name##_REF = TYPE_CODE_FIRST_REF + base; \
  constexpr uint32_t TYPE_CODE_##name##_OUT_REF = TYPE_CODE_FIRST_OUT_REF + base;
IEC_BASE_TYPES(TYPE_CODES_OF)
#undef TYPE_CODES_OF

// Base types, so codes per class; 0 unless the table lists the base indices
// in order from 0.
#define TYPE_CODE_NEXT_BASE(name, c_type, base, size) \
  if (base != next++) return 0u;
constexpr uint32_t TYPE_CODE_BASES = [] {
  uint32_t next = 0;
  IEC_BASE_TYPES(TYPE_CODE_NEXT_BASE)
  return next;
}();
#undef TYPE_CODE_NEXT_BASE
static_assert(TYPE_CODE_FIRST_REF == TYPE_CODE_BASES && TYPE_CODE_FIRST_OUT_REF == 2 * TYPE_CODE_BASES &&
                  TYPE_CODE_SKIP == 3 * TYPE_CODE_BASES,
              "base indices in order, classes one run of base types apart");

// A code's base index, the same in every class.
constexpr uint32_t type_code_base(uint32_t code) { return code % TYPE_CODE_BASES; }

PLC_API const debug_var_row dbgvardsc[];
// Number of rows of dbgvardsc.
PLC_API const uint32_t dbgvardsc_count;
