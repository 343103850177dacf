// A bench application: one PYTHON_EVAL block that the cycle drives through
// round trip after round trip, each timed from the cycle of its rising edge
// to the cycle that sees DONE.
#pragma once

#include <cstdint>

struct RoundTrip {
  uint32_t cycles;  // DONE cycle's tick minus the edge cycle's tick
  int64_t ns;       // between the starts of those cycles' application runs
};

// Clears the results; call before startPLC.
void round_trips_reset();
// Completed round trips since the reset.
uint64_t round_trips_completed();
// Result `index` (0-based); valid once round_trips_completed() > index and
// until 1024 later round trips have completed.
RoundTrip round_trip(uint64_t index);
