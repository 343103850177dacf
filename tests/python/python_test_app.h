// A test application for the Python bridge: a few Python block instances and
// a per-cycle hook through which a test drives them on the cycle thread.
#pragma once

#include <cstdint>

#include "python_blocks.h"

extern PYTHON_EVAL app_eval[2];
extern PYTHON_POLL app_poll;
extern PYTHON_GEAR app_gear;

// Runs in every cycle in place of a program body. Set before startPLC.
extern void (*app_cycle)(uint32_t tick);
