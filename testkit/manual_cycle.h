// The runtime's start, cycles and stop without its cycle thread and timer,
// for tests and benchmarks that run cycles on their own thread: the
// semaphores as startPLC creates them, then __init; wake() is one timer
// wake-up; stop() runs the stopping cycle and the cleanup as the cycle thread
// and stopPLC would, and closes the semaphores in stopPLC's order.
#pragma once

#include "plc_clock.h"
#include "plc_main.h"
#include "plc_platform.h"
#include "plc_retain_writer.h"
#include "plc_sync.h"

class manual_cycle {
 public:
  manual_cycle() {
    for (const auto& s : semaphores) *s.var = plc_os.sem_create(s.initial);
    PLC_shutdown = 0;
    init_result_ = __init(0, nullptr);
  }
  ~manual_cycle() { stop(); }
  manual_cycle(const manual_cycle&) = delete;
  manual_cycle& operator=(const manual_cycle&) = delete;

  int init_result() const { return init_result_; }
  // Timer wake-ups on the calling thread, each followed by what the cycle
  // thread does after a cycle.
  void wake(int count = 1) {
    for (int i = 0; i < count; ++i) {
      PLC_timer_notify();
      retain_writer_wake();
    }
  }
  // Wake-ups that return once the retain writer has written what they handed
  // over.
  void cycle(int count = 1) {
    wake(count);
    retain_writer_drain();
  }
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    PLC_shutdown = 1;
    PLC_timer_notify();
    __cleanup();
    for (int i : stop_order) plc_os.sem_close(*semaphores[i].var);
    PLC_shutdown = 0;
  }

 private:
  struct semaphore {
    plc_sem** var;
    unsigned initial;
  };
  static constexpr semaphore semaphores[] = {
      {&debug_sem, 1}, {&debug_wait_sem, 0}, {&python_sem, 1}, {&python_wait_sem, 0}};
  static constexpr int stop_order[] = {1, 0, 3, 2};

  int init_result_ = 0;
  bool stopped_ = false;
};
