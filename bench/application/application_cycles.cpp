// Runs N application cycles (default 40600), for instruction counts under
// callgrind; see CMakeLists.txt for the command.
#include <cstdio>
#include <cstdlib>

#include "Res0.h"
#include "cycle_clock.h"

int main(int argc, char** argv) {
  uint32_t cycles = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 40600;
  config_init__();
  for (uint32_t tick = 1; tick <= cycles; ++tick) run_application_cycle(tick);
  std::printf("%u cycles, OUT_T %u OUT_GAP %u OUT_F %u\n", cycles, RES0__INSTANCE0.OUT_T.value,
              RES0__INSTANCE0.OUT_GAP.value, RES0__INSTANCE0.OUT_F.value);
  return 0;
}
