// Builds without an embedded Python: the core answers every script with an
// error, and refuses an init file.
#include "embedded_python.h"

python_engine* embedded_python() { return nullptr; }
