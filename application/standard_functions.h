// Standard functions, private to each module that includes this header
// (static): operand count first, the first operand, then count - 1 further
// operands in a variable argument list. BOOL and UINT operands travel as
// 32-bit integers (the first one too, so that the list starts behind a
// promoted type), TIME operands as whole iec_time values.
//
// With EN FALSE: ENO (when given) := FALSE and the result is FALSE (0), no
// operand read. With count below 2 the first operand is the result (TRUE for
// the comparisons).
#pragma once

#include <cstdarg>

#include "iec_types.h"

static inline bool std_function_enabled(iec_bool EN, iec_bool* ENO) {
  if (ENO) *ENO = EN ? 1 : 0;
  return EN != 0;
}

static inline iec_bool OR__BOOL__BOOL(iec_bool EN, iec_bool* ENO, iec_uint count, uint32_t first, ...) {
  if (!std_function_enabled(EN, ENO)) return 0;
  if (count < 2) return static_cast<iec_bool>(first);
  iec_bool result = first != 0;
  va_list ap;
  va_start(ap, first);
  for (uint16_t i = 0; i < count - 1 && !result; ++i) result = va_arg(ap, int) != 0;
  va_end(ap);
  return result;
}

static inline iec_bool AND__BOOL__BOOL(iec_bool EN, iec_bool* ENO, iec_uint count, uint32_t first, ...) {
  if (!std_function_enabled(EN, ENO)) return 0;
  if (count < 2) return static_cast<iec_bool>(first);
  iec_bool result = first != 0;
  va_list ap;
  va_start(ap, first);
  for (uint16_t i = 0; i < count - 1 && result; ++i) result = va_arg(ap, int) != 0;
  va_end(ap);
  return result;
}

static inline iec_uint ADD__UINT__UINT(iec_bool EN, iec_bool* ENO, iec_uint count, uint32_t first, ...) {
  if (!std_function_enabled(EN, ENO)) return 0;
  if (count < 2) return static_cast<iec_uint>(first);
  uint32_t sum = first;
  va_list ap;
  va_start(ap, first);
  for (uint16_t i = 0; i < count - 1; ++i) sum += static_cast<uint32_t>(va_arg(ap, int));
  va_end(ap);
  return static_cast<iec_uint>(sum);
}

static inline iec_bool EQ__BOOL__UINT(iec_bool EN, iec_bool* ENO, iec_uint count, uint32_t first, ...) {
  if (!std_function_enabled(EN, ENO)) return 0;
  if (count < 2) return 1;
  iec_bool result = 1;
  va_list ap;
  va_start(ap, first);
  for (uint16_t i = 0; i < count - 1 && result; ++i)
    result = static_cast<iec_uint>(va_arg(ap, int)) == static_cast<iec_uint>(first);
  va_end(ap);
  return result;
}

static inline iec_bool LE_TIME(iec_bool EN, iec_bool* ENO, iec_uint count, iec_time first, ...) {
  if (!std_function_enabled(EN, ENO)) return 0;
  if (count < 2) return 1;
  iec_bool result = 1;
  iec_time previous = first;
  va_list ap;
  va_start(ap, first);
  for (uint16_t i = 0; i < count - 1 && result; ++i) {
    iec_time next = va_arg(ap, iec_time);
    result = time_le(previous, next);
    previous = next;
  }
  va_end(ap);
  return result;
}
