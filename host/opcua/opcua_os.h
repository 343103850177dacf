// The OPC UA server's few needs of the OS, one backend per OS (posix/,
// win32/).
#pragma once

#include <cstdint>
#include <string>

// Whether a TCP port can be listened on: false when another socket listens
// on ADDRESS:PORT (port 0: never). The library listens with SO_REUSEPORT as
// well, which would let a second server share a port that one already
// serves; a probe bound as usual (SO_REUSEADDR alone, so that connections of
// a server just ended do not count) tells them apart.
bool can_listen(const std::string& address, uint16_t port);
// This host's name, for the server's certificate.
std::string host_name();
