/*
 * Gives the runtime a program that does nothing itself, so tests set its variables by hand.
 */
#include "retain_app.h"

#include "app_interface.h"

retain_app_vars app;

uint64_t common_ticktime__ = 1000000;
uint32_t greatest_tick_count__ = 0;

const debug_var_row dbgvardsc[] = {
    {&app.first, TYPE_CODE_BOOL}, {&app.word, TYPE_CODE_WORD},  {&app.second, TYPE_CODE_BOOL},
    {&app.time, TYPE_CODE_TIME},  {&app.third, TYPE_CODE_BOOL},
};
const uint32_t dbgvardsc_count = sizeof dbgvardsc / sizeof dbgvardsc[0];

void config_init__(void) {
  // The last argument marks a cell retained; three one-byte BOOLs make 3 bytes.
  init_cell(app.first, DEFAULT_FIRST, 1);
  init_cell(app.word, iec_word{0}, 0);
  init_cell(app.second, DEFAULT_SECOND, 1);
  init_cell(app.time, iec_time{0, 0}, 0);
  init_cell(app.third, DEFAULT_THIRD, 1);
}

// Empty, so values set between cycles are saved unchanged.
void config_run__(uint32_t tick) {}
