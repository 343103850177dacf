// The application each fuzz target links: a row of every base type in place,
// references and output references, a skipped row, and four retained rows
// (BOOL, DINT, STRING, LREAL) whose initial values are fixed patterns. It
// also supplies LLVMFuzzerInitialize, which moves the target into a scratch
// folder of its own for the retain files.
#pragma once

#include <cstdint>
#include <vector>

#include "app_interface.h"

// The retained rows' values in table order, as a retain file's data region
// holds them (140 bytes).
std::vector<uint8_t> fuzz_app_retained(void);
