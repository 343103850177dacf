// What the crash test's child reports on its pipe: at every cycle the
// snapshot the previous cycle handed to the retain writer, and each time the
// writer has completed a save, the counter that save holds.
#pragma once

#include <cstdint>

enum : uint32_t {
  CRASH_START = 1,    // the counter restored at start
  CRASH_HANDED = 2,   // the counter in the snapshot the previous cycle handed over
  CRASH_WRITTEN = 3,  // the counter in the save the writer completed last
};

struct crash_report {
  uint32_t kind;
  int32_t counter;
  uint32_t consistent;  // the other retained values agree with the counter
};
