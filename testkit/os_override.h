// Restores the platform call table when a test that replaced entries ends.
#pragma once

#include <cstddef>

#include "plc_platform.h"

struct os_override {
  plc_os_calls saved = plc_os;
  // Only the entries the test replaced are written back: threads of a
  // running PLC (the retain writer) may be reading the others meanwhile.
  ~os_override() {
    static_assert(sizeof(plc_os_calls) % sizeof(void (*)()) == 0, "the table holds function pointers only");
    auto* now = reinterpret_cast<void (**)()>(&plc_os);
    auto* was = reinterpret_cast<void (*const*)()>(&saved);
    for (size_t i = 0; i < sizeof(plc_os_calls) / sizeof(void (*)()); ++i)
      if (now[i] != was[i]) now[i] = was[i];
  }
};
