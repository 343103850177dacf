// Minimal runner: loads the PLC library by path, starts it, prints the tick
// and the three WORD outputs (traced through the debugger) for a few
// seconds, and stops it.
//
//   plc_run [library] [seconds]
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "PLC_Quelvarinto.h"

namespace {

struct library {
  void* handle = nullptr;

  // The export's address, typed as the public header declares it.
  template <typename T>
  T get(const char* name) {
    void* sym = dlsym(handle, name);
    if (!sym) {
      fprintf(stderr, "plc_run: %s is missing from the library\n", name);
      exit(1);
    }
    return reinterpret_cast<T>(sym);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "./PLC_Quelvarinto.so";
  int seconds = argc > 2 ? atoi(argv[2]) : 5;
  library lib;
  lib.handle = dlopen(path, RTLD_NOW);
  if (!lib.handle) {
    fprintf(stderr, "plc_run: cannot load %s: %s\n", path, dlerror());
    return 1;
  }
  auto start = lib.get<decltype(&startPLC)>("startPLC");
  auto stop = lib.get<decltype(&stopPLC)>("stopPLC");
  auto suspend = lib.get<decltype(&suspendDebug)>("suspendDebug");
  auto resume = lib.get<decltype(&resumeDebug)>("resumeDebug");
  auto reg = lib.get<decltype(&RegisterDebugVariable)>("RegisterDebugVariable");
  auto get_data = lib.get<decltype(&GetDebugData)>("GetDebugData");
  auto free_data = lib.get<decltype(&FreeDebugData)>("FreeDebugData");
  auto plc_id = lib.get<decltype(&PLC_ID)>("PLC_ID");

  static char id[] = "0123456789abcdef";
  *plc_id = id;
  if (start(argc, argv) != 0) {
    fprintf(stderr, "plc_run: startPLC failed\n");
    return 1;
  }
  suspend(0);
  for (uint32_t row = 1; row <= 3; ++row) reg(row, nullptr);  // OUT_T, OUT_GAP, OUT_F
  resume();

  std::atomic<bool> done{false};
  std::thread reader([&] {
    uint32_t last_printed = 0;
    while (!done.load()) {
      uint32_t tick = 0, size = 0;
      void* buffer = nullptr;
      if (get_data(&tick, &size, &buffer) != 0) break;
      if (size == 6 && tick / 25 != last_printed / 25) {  // every 0.5 s at 20 ms
        uint16_t w[3];
        memcpy(w, buffer, sizeof w);
        printf("tick %6u  OUT_T %04X  OUT_GAP %04X  OUT_F %04X\n", tick, w[0], w[1], w[2]);
        fflush(stdout);
        last_printed = tick;
      }
      free_data();
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  done.store(true);
  stop();
  reader.join();
  printf("stopped\n");
  return 0;
}
