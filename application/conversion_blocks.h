// The application's own WORD/BOOL conversion and pattern blocks. Their
// constants (limit, TRUE/FALSE values, 0 and 16#FFFF) are internal
// variables, so forcing one changes what the block computes.
#pragma once

#include "PLC_Quelvarinto.h"
#include "pous.h"

PLC_API void W_TO_B_ON_init__(W_TO_B_ON* instance, iec_bool retain);
PLC_API void W_TO_B_ON_body__(W_TO_B_ON* self);
PLC_API void W_TO_B_OFF_init__(W_TO_B_OFF* instance, iec_bool retain);
PLC_API void W_TO_B_OFF_body__(W_TO_B_OFF* self);
PLC_API void B_TO_W_ON_init__(B_TO_W_ON* instance, iec_bool retain);
PLC_API void B_TO_W_ON_body__(B_TO_W_ON* self);
PLC_API void B_TO_W_ON_OFF_init__(B_TO_W_ON_OFF* instance, iec_bool retain);
PLC_API void B_TO_W_ON_OFF_body__(B_TO_W_ON_OFF* self);
PLC_API void AND_VAR_T_init__(AND_VAR_T* instance, iec_bool retain);
PLC_API void AND_VAR_T_body__(AND_VAR_T* self);
PLC_API void AND_VAR_F_init__(AND_VAR_F* instance, iec_bool retain);
PLC_API void AND_VAR_F_body__(AND_VAR_F* self);
