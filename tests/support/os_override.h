// Restores the platform call table when a test that replaced entries ends.
#pragma once

#include "plc_platform.h"

struct os_override {
  plc_os_calls saved = plc_os;
  ~os_override() { plc_os = saved; }
};
