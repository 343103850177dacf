// Configuration: the common tick, the tick modulus and the entry points that
// the cycle runtime calls.
#include "Res0.h"
#include "app_interface.h"

uint64_t common_ticktime__ = 20000000;
uint32_t greatest_tick_count__;

void config_init__(void) { RES0_init__(); }
void config_run__(uint32_t tick) { RES0_run__(tick); }
