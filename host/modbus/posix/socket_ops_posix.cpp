/*
 * Wraps the POSIX socket calls for the Modbus server, repeating accept, poll and recv when a
 * signal interrupts them.
 */
#include "socket_ops.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace socket_ops {

int accept_client(int listener) {
  for (;;) {
    // Close-on-exec keeps programs the host starts from inheriting the client's connection.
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

// The gap starts anew for each piece, so the whole read may take longer. On false, the buffer may
// hold a part.
bool receive_exactly(int socket, uint8_t* buffer, size_t count, std::chrono::milliseconds gap) {
  while (count > 0) {
    pollfd waiting{socket, POLLIN, 0};
    int ready = poll(&waiting, 1, static_cast<int>(gap.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = recv(socket, buffer, count, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

void shut(int socket) { shutdown(socket, SHUT_RDWR); }
void close_socket(int socket) { close(socket); }

}  // namespace socket_ops
