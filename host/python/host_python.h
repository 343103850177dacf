// The Python plc-host gives the core (host_options::python): the CPython it
// links (Linux), or one it loads at run time through the stable ABI
// (Windows): `dll`, else python3.dll found the way Windows finds DLLs, so
// that any installed 32-bit CPython 3.8 or later serves.
#pragma once

#include <string>

#include "python_engine.h"

// One engine per process and file, living to the process's end; loading
// waits for its first use. Throws setting_error for a `dll` on Linux.
python_engine* host_python(const std::string& dll);
