/*
 * Wraps the POSIX socket calls behind plain ints and keeps no state between calls. Results come
 * back as return values and the reason for a failure stays in errno, so out_of_sockets,
 * reset_by_peer and last_error have to be asked on the same thread before another call overwrites
 * it. The option setters, the backlog call and the send drop their results, so a caller learns
 * nothing from them.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "socket_ops.h"

namespace socket_ops {

bool wait_readable(int socket, std::chrono::milliseconds wait) {
  pollfd waiting{socket, POLLIN, 0};
  return poll(&waiting, 1, static_cast<int>(wait.count())) != 0;  // an error too: the caller's next call meets it
}

// Another listener on the port fails to bind all the same (no SO_REUSEPORT).
void set_exclusive_port(int listener) {
  int yes = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void deepen_backlog(int listener) { listen(listener, SOMAXCONN); }

int accept_client(int listener) {
  for (;;) {
    int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // A signal that interrupts the wait is no failure of the listener, so accept is tried again;
    // other errors go back as -1 with errno intact.
    if (s >= 0 || errno != EINTR) return s;
  }
}

bool out_of_sockets() { return errno == EMFILE || errno == ENFILE; }

std::string peer_address(int socket) {
  // Has room for either family; ss_family then tells which layout to read.
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) return "";
  char text[INET6_ADDRSTRLEN] = "";
  const void* host = address.ss_family == AF_INET6
                         ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr)
                         : static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(address).sin_addr);
  return inet_ntop(address.ss_family, host, text, sizeof text) ? text : "";
}

uint16_t peer_port(int socket) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                                             : reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

uint16_t local_port(int socket) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

bool receive_exactly(int socket, uint8_t* buffer, size_t count, std::chrono::milliseconds gap) {
  // The gap starts anew for each part: 10 bytes coming as 4 and 6 may take up to two gaps. A count
  // of 0 succeeds without touching the socket.
  while (count > 0) {
    pollfd waiting{socket, POLLIN, 0};
    int ready = poll(&waiting, 1, static_cast<int>(gap.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = recv(socket, buffer, count, 0);
    if (n < 0 && errno == EINTR) continue;
    // A recv of 0 means the peer ended the stream.
    if (n <= 0) return false;
    buffer += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool reset_by_peer() { return errno == ECONNRESET; }

int last_error() { return errno; }

std::string error_text(int code) { return std::strerror(code); }

// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE, which
// would by default end the process.
void send_without_waiting(int socket, std::string_view bytes) {
  (void)send(socket, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void set_no_delay(int socket) {
  int yes = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

int duplicate(int socket) { return fcntl(socket, F_DUPFD_CLOEXEC, 0); }

void shut(int socket) { shutdown(socket, SHUT_RDWR); }
void close_socket(int socket) { close(socket); }

}  // namespace socket_ops
