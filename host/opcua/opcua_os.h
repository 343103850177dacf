// Whether a TCP port can be listened on. The library listens with
// SO_REUSEPORT as well, which would let a second server share a port that
// one already serves; a probe bound as usual (SO_REUSEADDR alone, so that
// connections of a server just ended do not count) tells them apart.
#pragma once

#include <cstdint>
#include <string>

// False when another socket listens on ADDRESS:PORT (port 0: never).
bool can_listen(const std::string& address, uint16_t port);
