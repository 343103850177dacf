// The retain writer: a thread of the runtime that writes the retain file, so
// that the cycle never waits for the file system. The cycle copies the
// retained bytes into a snapshot buffer and hands it over; the writer saves
// it with the retain store's own steps (plc_retain).
#pragma once

#include <cstdint>

// Host thread, at start after the restore: allocates the snapshot buffers of
// `data_size` bytes and starts the thread. False when either failed; the
// cycle then saves on its own thread (retain_writer_snapshot gives null).
// A writer still running (a second __init without a cleanup) is stopped
// first, its last snapshot written.
bool retain_writer_start(uint32_t data_size);
// Host thread, at stop after the cycle thread has ended: writes what was
// handed over, then ends the thread and frees the buffers.
void retain_writer_stop(void);

// Cycle thread: the buffer to fill with this cycle's retained bytes, or null
// when no writer runs. It stays the cycle's until retain_writer_hand_over.
uint8_t* retain_writer_snapshot(void);
// Cycle thread, never waits: passes the filled buffer to the writer. A
// snapshot the writer has not yet taken is replaced by the newer one.
void retain_writer_hand_over(void);
// Cycle thread, after the cycle's work: wakes the writer when a snapshot was
// handed over. Waking a sleeping thread costs the waker more than the whole
// hand-over, so the cycle does it only once its outputs are out.
void retain_writer_wake(void);

// Snapshots handed over and written since load; a snapshot's number is the
// count of hand-overs up to and including it.
uint64_t retain_writer_handed(void);
uint64_t retain_writer_written(void);
// Any one host thread: waits until every snapshot handed over so far is
// written (or replaced by a newer one that is).
void retain_writer_drain(void);
