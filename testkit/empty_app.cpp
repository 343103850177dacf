/*
 * Links the runtime's configuration entry points to two file-local hook pointers, which stay null,
 * and are skipped, until an empty_app_hooks object is constructed.
 */
#include "empty_app.h"

#include "app_interface.h"

uint64_t common_ticktime__ = 3600ull * 1000000000ull;
uint32_t greatest_tick_count__ = 0;
// An array cannot have zero rows, hence one skip row with a count of 0.
const debug_var_row dbgvardsc[] = {{nullptr, TYPE_CODE_SKIP}};
const uint32_t dbgvardsc_count = 0;

namespace {
void (*init_hook)(void) = nullptr;
void (*cycle_hook)(uint32_t tick) = nullptr;
}  // namespace

empty_app_hooks::empty_app_hooks(void (*on_init)(void), void (*on_cycle)(uint32_t tick), uint64_t tick_ns) {
  init_hook = on_init;
  cycle_hook = on_cycle;
  if (tick_ns) common_ticktime__ = tick_ns;
}

void config_init__(void) {
  if (init_hook) init_hook();
}

void config_run__(uint32_t tick) {
  if (cycle_hook) cycle_hook(tick);
}
