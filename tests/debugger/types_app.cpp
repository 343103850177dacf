/*
 * Defines the test application's variables, the table that pairs each debugger row with an address
 * and type code, and its start-up and cycle functions. config_init__ resets the cells and points
 * the three references at their targets; config_run__ calls whatever body app_program holds.
 */
#include "types_app.h"

#include "app_interface.h"

types_app_vars app;
std::atomic<void (*)(uint32_t tick)> app_program{nullptr};

uint64_t common_ticktime__ = 1000000;
uint32_t greatest_tick_count__ = 0;

const debug_var_row dbgvardsc[] = {
    {&app.flag, TYPE_CODE_BOOL},         {&app.word, TYPE_CODE_WORD},
    {&app.time, TYPE_CODE_TIME},         {&app.text, TYPE_CODE_STRING},
    {&app.word_ref, TYPE_CODE_WORD_REF}, {&app.time_out, TYPE_CODE_TIME_OUT_REF},
    {nullptr, TYPE_CODE_SKIP},           {nullptr, TYPE_CODE_SKIP + 1},
    {&app.kept, TYPE_CODE_SINT},         {&app.lreal_out, TYPE_CODE_LREAL_OUT_REF},
};
const uint32_t dbgvardsc_count = sizeof dbgvardsc / sizeof dbgvardsc[0];
// Only the number of rows is checked against the enum; their order must be kept by hand.
static_assert(sizeof dbgvardsc / sizeof dbgvardsc[0] == TYPES_APP_ROWS);

void config_init__(void) {
  init_cell(app.flag, iec_bool{0}, 0);
  init_cell(app.word, iec_word{0}, 0);
  init_cell(app.time, iec_time{0, 0}, 0);
  init_cell(app.text, iec_string{}, 1);
  init_cell(app.word_target, iec_word{0}, 0);
  app.word_ref.value = &app.word_target.value;
  init_cell(app.time_target, iec_time{0, 0}, 0);
  app.time_out.value = &app.time_target.value;
  init_cell(app.kept, iec_sint{0}, 1);
  init_cell(app.lreal_target, 0.0, 0);
  app.lreal_out.value = &app.lreal_target.value;
}

void config_run__(uint32_t tick) {
  // Loaded once, so a null stored between test and call does no harm.
  if (auto program = app_program.load()) program(tick);
}
