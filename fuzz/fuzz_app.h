// The application each fuzz target links: a row of every base type in place,
// references and output references, a skipped row, and four retained rows
// (BOOL, DINT, STRING, LREAL) whose initial values are fixed patterns.
#pragma once

#include <cstdint>
#include <vector>

#include "app_interface.h"

// The retained rows' values in table order, as a retain file's data region
// holds them (140 bytes).
std::vector<uint8_t> fuzz_app_retained(void);
// Moves the process into a fresh scratch folder, where the retain files go;
// the folder is removed at exit.
void fuzz_enter_scratch_folder(void);
