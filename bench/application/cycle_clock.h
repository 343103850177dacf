// Drives the application's cycles without a cycle thread: __CURRENT_TIME
// moves exactly one common tick per cycle, as the cycle runtime moves it.
#pragma once

#include <cstdint>

#include "app_interface.h"
#include "plc_clock.h"
#include "plc_main.h"
#include "plc_sync.h"

inline void run_application_cycle(uint32_t tick) {
  int64_t ns = static_cast<int64_t>(tick) * static_cast<int64_t>(common_ticktime__);
  __CURRENT_TIME = {static_cast<int32_t>(ns / 1000000000), static_cast<int32_t>(ns % 1000000000)};
  config_run__(tick);
}
