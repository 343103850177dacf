// Configuration (placeholder until the application lands).
#include "app_interface.h"
#include "Res0.h"

uint64_t common_ticktime__ = 20000000;
uint32_t greatest_tick_count__ = 0;

void config_init__(void) { RES0_init__(); }
void config_run__(uint32_t tick) { RES0_run__(tick); }
