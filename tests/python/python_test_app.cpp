/*
 * Hands the empty application an init hook for the four Python blocks and a cycle hook that does
 * nothing while app_cycle is null.
 */
#include "python_test_app.h"

#include "empty_app.h"

PYTHON_EVAL app_eval[2];
PYTHON_POLL app_poll;
PYTHON_GEAR app_gear;
void (*app_cycle)(uint32_t tick) = nullptr;

namespace {

void init_blocks(void) {
  for (PYTHON_EVAL& block : app_eval) PYTHON_EVAL_init__(&block, 0);
  PYTHON_POLL_init__(&app_poll, 0);
  PYTHON_GEAR_init__(&app_gear, 0);
}

void run_cycle(uint32_t tick) {
  if (app_cycle) app_cycle(tick);
}

const empty_app_hooks hooks(init_blocks, run_cycle, 2000000);

}  // namespace
