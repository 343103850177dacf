// A test application for plc-host under a service manager: a 10 ms cycle
// that counts, logs one message on each level in its first cycle, and waits
// while the file `hold` exists in its working directory (plc-host's state
// folder), after writing `holding` there, so that a test can hold a cycle.
//
// Built as its own PLC library, beside its listing
// (PLC_Quelvarinto.variables.csv in this folder).
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app_interface.h"
#include "iec_types.h"

uint64_t common_ticktime__ = 10000000;  // 10 ms
uint32_t greatest_tick_count__ = 0;

namespace {

struct program {
  var_cell<uint32_t> CYCLES;
} app;

void wait_while_held() {
  if (!std::filesystem::exists("hold")) return;
  std::ofstream("holding") << app.CYCLES.value << "\n";
  while (std::filesystem::exists("hold")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

const debug_var_row dbgvardsc[] = {{&app.CYCLES, TYPE_CODE_UDINT}};
const uint32_t dbgvardsc_count = 1;

void config_init__(void) { app.CYCLES = {0, 0}; }

void config_run__(uint32_t) {
  if (app.CYCLES.value == 0)
    for (uint8_t level = 0; level < 4; ++level) {
      std::string text = "first cycle, level " + std::to_string(level);
      LogMessage(level, text.c_str(), static_cast<uint32_t>(text.size()));
    }
  wait_while_held();
  guarded_store(app.CYCLES, app.CYCLES.value + 1);
}
