// What the crash test's child reports on its pipe, one record per cycle.
#pragma once

#include <cstdint>

enum : uint32_t {
  CRASH_START = 1,  // the counter restored at start
  CRASH_SAVED = 2,  // the counter that the previous cycle's completed save holds
};

struct crash_report {
  uint32_t kind;
  int32_t counter;
  uint32_t consistent;  // the other retained values agree with the counter
};
