// Runs cycles of the product library through its exports, for counting the
// instructions of one whole cycle (__run):
//   valgrind --tool=callgrind --separate-threads=yes --toggle-collect=__run
//     product_cycle_count <mode> <cycles>
// then divide the total of the thread that ran __run by the cycles printed.
// Modes:
//   untraced, traced:<rows> (rows 0 to rows - 1 selected), save_due: cycles
//     run by hand on this thread, each after setting the cycle's time as the
//     timer's wake-up would: 1 ms later (a save falls due once a second of
//     it, every 1000 cycles), or, for save_due, two seconds later, so that
//     every cycle hands a save to the writer. The library's own cycle thread
//     is started with a one-hour tick and runs only the stopping cycle.
//   timed:<rows> (0 for untraced): the library's own cycle thread at a 1 ms
//     tick for <cycles> ms; the cycles printed are those it ran.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "PLC_Quelvarinto.h"

PLC_API void __run(void);
PLC_API iec_time __CURRENT_TIME;
PLC_API uint64_t common_ticktime__;

namespace {

void select_rows(uint32_t rows) {
  suspendDebug(rows ? 0 : 1);
  for (uint32_t row = 0; row < rows; ++row) RegisterDebugVariable(row, nullptr);
  if (rows) resumeDebug();
}

// The host's side of the trace while the library's thread runs the cycles.
void hand_back_traces(const bool& stopping) {
  for (;;) {
    uint32_t tick, size;
    void* buffer;
    if (GetDebugData(&tick, &size, &buffer) != 0 || stopping) return;
    FreeDebugData();
  }
}

// Cycles run by hand; returns how many.
int by_hand(uint32_t traced, bool save_due, int cycles) {
  common_ticktime__ = 3600ull * 1000000000ull;
  if (startPLC(0, nullptr) != 0) return -1;
  select_rows(traced);
  __CURRENT_TIME = {1000000000, 0};
  for (int i = 0; i < cycles; ++i) {
    if (save_due) {
      __CURRENT_TIME.sec += 2;
    } else if ((__CURRENT_TIME.nsec += 1000000) == 1000000000) {
      __CURRENT_TIME = {__CURRENT_TIME.sec + 1, 0};
    }
    __run();
    if (traced) FreeDebugData();
  }
  stopPLC();
  return cycles + 1;  // and the stopping cycle, on the library's thread
}

int timed(uint32_t traced, int milliseconds) {
  common_ticktime__ = 1000000;
  if (startPLC(0, nullptr) != 0) return -1;
  select_rows(traced);
  bool stopping = false;
  std::thread reader;
  if (traced) reader = std::thread(hand_back_traces, std::cref(stopping));
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  PLC_CycleStats stats;
  GetCycleStats(&stats);
  stopping = true;
  stopPLC();
  if (reader.joinable()) reader.join();
  return static_cast<int>(stats.cycles) + 1;  // the stopping cycle is not in the statistics
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "untraced";
  int cycles = argc > 2 ? atoi(argv[2]) : 10000;
  const char* rows = strchr(mode, ':');
  uint32_t traced = rows ? static_cast<uint32_t>(atoi(rows + 1)) : 0;

  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("plc_product_cycle_count_" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::current_path(dir);
  static char id[] = "0123456789abcdef";
  PLC_ID = id;
  int ran =
      strncmp(mode, "timed:", 6) == 0 ? timed(traced, cycles) : by_hand(traced, strcmp(mode, "save_due") == 0, cycles);
  fs::current_path(fs::temp_directory_path());
  fs::remove_all(dir);
  if (ran < 0) return 1;
  printf("%d cycles, mode %s\n", ran, mode);
  return 0;
}
