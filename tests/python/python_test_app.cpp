#include "python_test_app.h"

#include "app_interface.h"

uint64_t common_ticktime__ = 2000000;
uint32_t greatest_tick_count__ = 0;
const debug_var_row dbgvardsc[] = {{nullptr, 60}};
const uint32_t dbgvardsc_count = 0;

PYTHON_EVAL app_eval[2];
PYTHON_POLL app_poll;
PYTHON_GEAR app_gear;
void (*app_cycle)(uint32_t tick) = nullptr;

void config_init__(void) {
  for (PYTHON_EVAL& block : app_eval) PYTHON_EVAL_init__(&block, 0);
  PYTHON_POLL_init__(&app_poll, 0);
  PYTHON_GEAR_init__(&app_gear, 0);
}

void config_run__(uint32_t tick) {
  if (app_cycle) app_cycle(tick);
}
