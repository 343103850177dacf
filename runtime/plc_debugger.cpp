// Debugger (placeholder until the trace and retain walk land).
#include "plc_debugger.h"

#include "plc_main.h"

void __init_debug(void) {}
void __publish_debug(void) {}
void __cleanup_debug(void) { InitiateDebugTransfer(); }

PLC_API void RegisterDebugVariable(uint32_t index, void* force) {}
PLC_API int GetDebugData(uint32_t* tick, uint32_t* size, void** buffer) {
  if (WaitDebugData(tick) != 0) return 1;
  *size = 0;
  return 0;
}
PLC_API uint32_t FreeDebugData(void) { return 0; }
