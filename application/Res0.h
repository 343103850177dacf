// Resource RES0 (placeholder).
#pragma once
#include <cstdint>
#include "plc_export.h"
PLC_API uint8_t TASK0;
PLC_API void RES0_init__(void);
PLC_API void RES0_run__(uint32_t tick);
