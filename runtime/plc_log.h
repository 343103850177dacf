// Log rings: four levels of lock-free message rings.
//
// Each level has a ring of LOG_RING_SIZE bytes holding records back to back:
// the message bytes, then a 20-byte header of five little-endian 32-bit
// words (msg_index, msg_size, msg_tick, time_sec, time_nsec). Offsets wrap
// at the ring's end, anywhere, also inside a header field.
#pragma once

#include <cstdint>

#include "PLC_Quelvarinto.h"

constexpr uint32_t LOG_LEVELS = 4;
constexpr uint32_t LOG_RING_SIZE = 16384;
constexpr uint32_t LOG_RING_MASK = LOG_RING_SIZE - 1;
constexpr uint32_t LOG_HEADER_SIZE = 20;
// A record (message and header) stays one byte shorter than the ring.
constexpr uint32_t LOG_MAX_MESSAGE = LOG_RING_SIZE - LOG_HEADER_SIZE - 1;

// Ring L belongs to level L. LogCursor[L] is level L's cursor as a host
// sees it: bits 0-31 the ring offset (0..16383) at which the next record
// begins, bits 32-63 the message count, also the next message's index. The
// writers reserve on a cursor of their own per level (on the cache line of
// its published word, counting positions without wrapping at the ring) and
// publish each value there; LogCursor equals it whenever no writer is
// reserving. A value a host stores there itself, while no writer of the
// level is busy, is taken up by the level's next call (as over a ring
// filled by hand).
PLC_API uint8_t LogBuff[LOG_LEVELS][LOG_RING_SIZE];
PLC_API int64_t LogCursor[LOG_LEVELS];

// LogMessage, GetLogCount, GetLogMessage and ResetLogCount are declared in
// PLC_Quelvarinto.h. LogMessage refuses (0) a message longer than
// LOG_MAX_MESSAGE ("Logging error : message too big" goes to level 0
// instead), a level above 3, or a null message with a length; it never
// waits and never allocates. GetLogMessage answers 0 with nothing written
// while a message is not (or no longer, or not yet wholly) available; a
// zero-length message also returns 0 but fills the outputs. ResetLogCount
// sets every LogCursor to 0 (a level's own cursor: count 0 at the next ring
// boundary); it never waits for a writer, and the ring bytes stay.

// Test seam (not exported): when set, every writer calls it between its
// reservation and its copy, once it has looked at the writers whose bytes it
// takes, with the level and the message index it reserved.
extern void (*plc_log_reserved_hook)(uint8_t level, uint32_t index);
