// The Python bridge: its cycle hooks and the host's command iterator.
#pragma once

#include <cstdint>

#include "plc_export.h"

PLC_API int32_t __init_py_ext(int argc, char** argv);
PLC_API void __retrieve_py_ext(void);
PLC_API void __publish_py_ext(void);
PLC_API void __cleanup_py_ext(void);
PLC_API char* PythonIterator(const char* answer_text, void** block_out);
