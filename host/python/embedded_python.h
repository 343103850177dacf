// The Python this build embeds, for host_options::python: CPython, or null
// in a build without one (Windows).
#pragma once

#include "python_engine.h"

python_engine* embedded_python();
