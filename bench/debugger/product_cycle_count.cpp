// Runs cycles of the product library through its exports, on this thread,
// for counting the instructions of one whole cycle (__run):
//   valgrind --tool=callgrind --separate-threads=yes --toggle-collect=__run
//     product_cycle_count <mode> <cycles>
// then divide the main thread's total by <cycles>. Modes: untraced,
// traced:<rows> (rows 0 to rows - 1 selected), save_due (the cycle's time
// jumps two seconds per cycle, so every cycle hands a save to the writer).
//
// The library's own cycle thread is started with a one-hour tick, so it
// waits while this thread runs the cycles; it runs only the stopping cycle.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "PLC_Quelvarinto.h"

PLC_API void __run(void);
PLC_API iec_time __CURRENT_TIME;
PLC_API uint64_t common_ticktime__;

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "untraced";
  int cycles = argc > 2 ? atoi(argv[2]) : 10000;
  uint32_t traced = strncmp(mode, "traced:", 7) == 0 ? static_cast<uint32_t>(atoi(mode + 7)) : 0;
  bool save_due = strcmp(mode, "save_due") == 0;

  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("plc_product_cycle_count_" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::current_path(dir);
  static char id[] = "0123456789abcdef";
  PLC_ID = id;
  common_ticktime__ = 3600ull * 1000000000ull;
  if (startPLC(0, nullptr) != 0) return 1;

  suspendDebug(traced ? 0 : 1);
  for (uint32_t row = 0; row < traced; ++row) RegisterDebugVariable(row, nullptr);
  if (traced) resumeDebug();
  __CURRENT_TIME = {1000000000, 0};
  for (int i = 0; i < cycles; ++i) {
    if (save_due) __CURRENT_TIME.sec += 2;
    __run();
    if (traced) FreeDebugData();
  }
  stopPLC();
  fs::current_path(fs::temp_directory_path());
  fs::remove_all(dir);
  printf("%d cycles, mode %s\n", cycles, mode);
  return 0;
}
