// One Modbus TCP client: its requests answered in turn on its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

struct modbus_context;

// A client that says nothing for this long is let go; one that stops in the
// middle of a frame, after frame_gap_limit.
constexpr std::chrono::seconds idle_limit{60};
constexpr std::chrono::milliseconds frame_gap_limit{500};

// Serves the client on `socket` until it goes away, idles or stalls past
// the limits, sends a frame that is not well-formed Modbus TCP, or `shut`
// is set (before the socket is shut); sets `requested` once a well-formed
// request came. Returns true when it ended for a bad or stalled frame.
// Leaves the socket open.
bool serve_modbus_client(modbus_context& context, int socket, uint64_t client, std::atomic<bool>& requested,
                         const std::atomic<bool>& shut);
