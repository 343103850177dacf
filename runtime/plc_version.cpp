// The library's version, from the build's one version number.
#include "PLC_Quelvarinto.h"

const char* PLC_GetVersion(void) { return PLC_VERSION; }
