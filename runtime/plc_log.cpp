// Log rings (placeholder until the rings land: refuses and holds nothing).
#include "plc_log.h"

int32_t LogMessage(uint8_t level, const char* message, uint32_t length) { return 0; }
uint32_t GetLogCount(uint8_t level) { return 0; }
uint32_t GetLogMessage(uint8_t level, uint32_t index, char* dest, uint32_t capacity, uint32_t* tick_out,
                       int32_t* sec_out, int32_t* nsec_out) {
  return 0;
}
void ResetLogCount(void) {}
