// Start, stop and the cycle: the runtime's objects and the entry points the
// cycle thread runs. The host's lifecycle calls are in PLC_Quelvarinto.h.
#pragma once

#include <cstdint>

#include "PLC_Quelvarinto.h"
#include "plc_platform.h"

PLC_API plc_timer* PLC_timer;
PLC_API plc_thread* PLC_thread;

PLC_API int __init(int argc, char** argv);
PLC_API void __run(void);
PLC_API void __cleanup(void);
PLC_API uint32_t PlcLoop(void* arg);
PLC_API void PLC_timer_notify(void);
