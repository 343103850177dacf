#include "socket_ops.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace socket_ops {

int accept_client(int listener) {
  for (;;) {
    int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (s >= 0 || errno != EINTR) return s;
  }
}

uint16_t local_port(int socket) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

void shut(int socket) { shutdown(socket, SHUT_RDWR); }
void close_socket(int socket) { close(socket); }

}  // namespace socket_ops
