// Runs cycles in one mode, for counting a cycle's instructions:
//   valgrind --tool=callgrind --separate-threads=yes --toggle-collect=__run
//     debugger_cycle_count <mode> <cycles>
// then divide the main thread's total by <cycles>. Modes: tracing_off,
// traced_10, traced_65, all_traced, save_due, save_due_durable.
#include <cstdio>
#include <cstdlib>

#include "cycle_setup.h"

int main(int argc, char** argv) {
  cycle_mode mode = parse_mode(argc > 1 ? argv[1] : "tracing_off");
  int cycles = argc > 2 ? atoi(argv[2]) : 1000;
  cycle_fixture plc(mode);
  for (int i = 0; i < cycles; ++i) {
    plc.run();
    plc.collect_trace();
  }
  return 0;
}
