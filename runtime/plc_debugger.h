// The debugger: trace, retain walk and forcing, and its cycle hooks.
#pragma once

#include <cstdint>

#include "plc_export.h"

PLC_API void __init_debug(void);
PLC_API void __publish_debug(void);
PLC_API void __cleanup_debug(void);
