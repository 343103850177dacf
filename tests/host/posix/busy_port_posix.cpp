/*
 * Keeps a loopback TCP port occupied by listening on it for the object's lifetime.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "busy_port.h"

busy_port::busy_port() : socket_(socket(AF_INET, SOCK_STREAM, 0)) {
  // The port stays zero, so bind picks a free one and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  int fd = static_cast<int>(socket_);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), size) == 0 && listen(fd, 1) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0)
    port_ = ntohs(a.sin_port);
}

busy_port::~busy_port() { close(static_cast<int>(socket_)); }
