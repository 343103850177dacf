// Resource RES0: the program instance INSTANCE0 of PLC_QUELVARINTO and the
// task TASK0 that runs it at every tick.
#pragma once

#include <cstdint>

#include "PLC_Quelvarinto.h"
#include "pous.h"

PLC_API PLC_QUELVARINTO RES0__INSTANCE0;
// FALSE after RES0_init__, TRUE from the first RES0_run__ on.
PLC_API uint8_t TASK0;

PLC_API void RES0_init__(void);
PLC_API void RES0_run__(uint32_t tick);

PLC_API void PLC_QUELVARINTO_init__(PLC_QUELVARINTO* instance, iec_bool retain);
PLC_API void PLC_QUELVARINTO_body__(PLC_QUELVARINTO* self);
