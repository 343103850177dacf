// Log rings: four levels of lock-free message rings.
#pragma once

#include <cstdint>

#include "plc_export.h"

PLC_API int32_t LogMessage(uint8_t level, const char* message, uint32_t length);
PLC_API uint32_t GetLogCount(uint8_t level);
PLC_API uint32_t GetLogMessage(uint8_t level, uint32_t index, char* dest, uint32_t capacity, uint32_t* tick_out,
                               int32_t* sec_out, int32_t* nsec_out);
PLC_API void ResetLogCount(void);
