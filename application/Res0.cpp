// Resource RES0 (placeholder).
#include "Res0.h"
#include "app_interface.h"

uint8_t TASK0 = 0;
const debug_var_row dbgvardsc[] = {{nullptr, 60}};
const uint32_t dbgvardsc_count = 0;

void RES0_init__(void) { TASK0 = 0; }
void RES0_run__(uint32_t tick) { TASK0 = 1; }
