// The cycle's work lists, built from the variable table's flags so that a
// cycle touches only the rows that need it: the forced outputs to impose, the
// pieces of the trace, and the retained values to snapshot. The cycle thread
// rebuilds them whenever it applies changed selections or forces; at start
// they are built on the starting thread before the cycle thread exists.
//
// Reference targets are read when the lists are built: they are fixed once
// the configuration is initialised.
#pragma once

#include <cstdint>

// Rows beyond this many are neither forced, traced nor retained by the
// cycle (the product's table has 130).
constexpr uint32_t PLAN_ROWS = 1024;

void cycle_plan_build(void);
// Copies every forced output's forced value over its real variable.
void cycle_plan_impose_forced(void);
// Writes the trace of the selected rows from `buffer` (the trace buffer) on;
// returns its end. A selection whose longest trace fits the buffer (every
// selection of the product's table) is copied without a check; another is
// checked row by row, and a row that does not fit is left out.
uint8_t* cycle_plan_trace(uint8_t* buffer);
// Copies the retained values, back to back in table order, to `out`.
void cycle_plan_snapshot(uint8_t* out);
