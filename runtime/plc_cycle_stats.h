// Cycle statistics: the cycle thread records, host threads read snapshots.
#pragma once

#include <cstdint>

// Clears the figures; called by startPLC before the cycle thread exists.
void plc_cycle_stats_reset(void);
// The timer's grid as last programmed: first expiry and period, monotonic ns.
// May be called from any thread.
void plc_cycle_stats_grid(int64_t first_expiry_ns, int64_t period_ns);
// One timer-driven cycle: woken at `woke_ns`, done at `done_ns`. Cycle
// thread only; no lock, no allocation.
void plc_cycle_stats_record(int64_t woke_ns, int64_t done_ns);
