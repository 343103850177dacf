// An application with the product's table shape and an empty program, so
// that a cycle's cost is the runtime's and the debugger's: 130 rows, 92 BOOL
// (rows 33, 38 and 68 retained), 23 WORD, 12 TIME, 3 SINT, 237 bytes.
#include "app_interface.h"
#include "iec_types.h"

namespace {
var_cell<iec_bool> bools[92];
var_cell<iec_word> words[23];
var_cell<iec_time> times[12];
var_cell<iec_sint> sints[3];

constexpr debug_var_row row(int i) {
  return i < 92    ? debug_var_row{&bools[i], TYPE_CODE_BOOL}
         : i < 115 ? debug_var_row{&words[i - 92], TYPE_CODE_WORD}
         : i < 127 ? debug_var_row{&times[i - 115], TYPE_CODE_TIME}
                   : debug_var_row{&sints[i - 127], TYPE_CODE_SINT};
}
}  // namespace

#define ROWS_10(n) \
  row(n), row(n + 1), row(n + 2), row(n + 3), row(n + 4), row(n + 5), row(n + 6), row(n + 7), row(n + 8), row(n + 9)
const debug_var_row dbgvardsc[] = {ROWS_10(0),   ROWS_10(10),  ROWS_10(20), ROWS_10(30), ROWS_10(40),
                                   ROWS_10(50),  ROWS_10(60),  ROWS_10(70), ROWS_10(80), ROWS_10(90),
                                   ROWS_10(100), ROWS_10(110), ROWS_10(120)};
#undef ROWS_10
const uint32_t dbgvardsc_count = sizeof dbgvardsc / sizeof dbgvardsc[0];
static_assert(sizeof dbgvardsc / sizeof dbgvardsc[0] == 130);

uint64_t common_ticktime__ = 20000000;
uint32_t greatest_tick_count__ = 0;

void config_init__(void) {
  for (auto& cell : bools) init_cell(cell, iec_bool{0}, 0);
  for (int retained : {33, 38, 68}) init_cell(bools[retained], iec_bool{1}, 1);
}

void config_run__(uint32_t tick) {}
