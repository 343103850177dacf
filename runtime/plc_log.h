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

// One level's cursor, alone on its cache line so that levels never slow each
// other. Bits 0-31: the position at which the next record begins, counted in
// bytes since load and never wrapped at the ring (the ring offset is
// position & LOG_RING_MASK; the count wraps at 2^32, a multiple of the ring).
// Bits 32-63: the message count, also the next message's index. Changed by
// compare-exchange only.
struct alignas(64) log_cursor {
  int64_t value;
};

// Ring L belongs to level L.
PLC_API uint8_t LogBuff[LOG_LEVELS][LOG_RING_SIZE];
PLC_API log_cursor LogCursor[LOG_LEVELS];

// LogMessage, GetLogCount, GetLogMessage and ResetLogCount are declared in
// PLC_Quelvarinto.h. LogMessage refuses (0) a message longer than
// LOG_MAX_MESSAGE ("Logging error : message too big" goes to level 0
// instead), a level above 3, or a null message with a length; it never
// waits and never allocates. GetLogMessage answers 0 with nothing written
// while a message is not (or no longer, or not yet wholly) available; a
// zero-length message also returns 0 but fills the outputs. ResetLogCount
// sets every count to 0 and moves the position on to the next ring boundary
// (ring offset 0); it never waits for a writer, and the ring bytes stay.

// Test seam (not exported): when set, every writer calls it between its
// reservation and its copy, once it has looked at the writers whose bytes it
// takes, with the level and the message index it reserved.
extern void (*plc_log_reserved_hook)(uint8_t level, uint32_t index);
