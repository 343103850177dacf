// Log rings (placeholder).
#include "plc_log.h"
