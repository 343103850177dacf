// A test application with a row of every kind the debugger handles (each
// base type in place, references, output references, a skipped row), the
// LOGGER block and the three Python blocks, run every millisecond.
#pragma once

#include <atomic>
#include <cstdint>

#include "app_interface.h"

// Row 0 is a DINT the program never writes: the host forces a round number
// into it, so every trace names the selection it was made under.
constexpr uint32_t STRESS_ROW_ROUND = 0;

// Cycles in which PYTHON_EVAL took over an answer.
extern std::atomic<uint32_t> stress_answers_taken;
