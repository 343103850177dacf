// An application without variables (an empty debug table) whose
// configuration only calls the hooks a test or benchmark installs: what a
// cycle costs and does is then the runtime's alone. Its common tick is one
// hour, so no cycle runs unless the user sets a tick of its own.
#pragma once

#include <cstdint>

// Installs the hooks and the tick (0: keep it) for the program's lifetime;
// meant for one static object in the user's application file.
struct empty_app_hooks {
  empty_app_hooks(void (*on_init)(void), void (*on_cycle)(uint32_t tick), uint64_t tick_ns);
};
