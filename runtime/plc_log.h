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

// Ring L belongs to level L.
PLC_API uint8_t LogBuff[LOG_LEVELS][LOG_RING_SIZE];
// Per level: write offset in bits 0-31 (0..16383), message count in bits
// 32-63. Changed by compare-exchange only (ResetLogCount included). The
// exchange needs 8-byte alignment; the cursors get a cache line of their own.
PLC_API __attribute__((aligned(64))) int64_t LogCursor[LOG_LEVELS];

// LogMessage, GetLogCount, GetLogMessage and ResetLogCount are declared in
// PLC_Quelvarinto.h. LogMessage refuses (0) a message longer than
// LOG_MAX_MESSAGE ("Logging error : message too big" goes to level 0
// instead), a level above 3, or a null message with a length. GetLogMessage
// answers 0 with nothing written while a message is not (or no longer, or not
// yet wholly) available; a zero-length message also returns 0 but fills the
// outputs. ResetLogCount waits until no writer is between its reservation and
// the end of its copy; the ring bytes stay.
