// The few socket calls the servers make beside their protocol libraries:
// taking a client from the listening socket and learning its address,
// learning the port bound, reading the part of a frame a library leaves
// unread, setting a connection up, waking a thread blocked on a socket,
// closing one, and the text of a socket error. One backend per OS (posix/,
// win32/); a socket is the OS's number for it, which fits an int on both. A
// socket waited on or shut here is closed by close_socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace socket_ops {

// Whether the socket has something to read (on a listener, a connection to
// accept) within `wait`; true too once it is shut.
bool wait_readable(int socket, std::chrono::milliseconds wait);
// Before bind: the listener may take the port over from connections of an
// earlier run still closing, but never share it with another listener.
void set_exclusive_port(int listener);
// Lets as many connections wait to be accepted as the system allows.
void deepen_backlog(int listener);
// A client connection from a listening socket; -1 once the socket is shut,
// or on failure.
int accept_client(int listener);
// Whether this thread's last failed call failed for want of sockets (the
// process or the system has none left).
bool out_of_sockets();
// The address of a connection's peer, without the port; empty when unknown.
std::string peer_address(int socket);
// The port of a connection's peer; 0 when unknown.
uint16_t peer_port(int socket);
// The port a bound socket listens on.
uint16_t local_port(int socket);
// Reads exactly `count` bytes, waiting at most `gap` for each part to come;
// false when the peer stalls, closes or fails first.
bool receive_exactly(int socket, uint8_t* buffer, size_t count, std::chrono::milliseconds gap);
// Whether the last failed socket call of this thread found the connection
// reset by its peer (Winsock keeps its errors apart from errno).
bool reset_by_peer();
// The last failed socket call's error on this thread, 0 when unknown:
// errno; on Windows Winsock's own, or the copy a library left in errno
// when it made more Winsock calls since.
int last_error();
// The system's description of an error last_error gave.
std::string error_text(int code);
// Sends what the socket takes at once, never waiting; the rest is dropped.
void send_without_waiting(int socket, std::string_view bytes);
// Sends each write at once (no Nagle delay).
void set_no_delay(int socket);
// A second socket number for the same connection: the connection stays
// open until both are closed. -1 on failure.
int duplicate(int socket);
// Ends reading and writing on a socket: a thread blocked on it wakes up.
void shut(int socket);
void close_socket(int socket);

}  // namespace socket_ops
