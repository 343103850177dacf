// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include "socket_ops.h"

namespace socket_ops {

namespace {

// Winsock must be started once before any socket call of this process; the
// protocol libraries start it too, each counted by the system.
struct winsock_started {
  winsock_started() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~winsock_started() { WSACleanup(); }
} const winsock;

SOCKET as_socket(int socket) { return static_cast<SOCKET>(socket); }

}  // namespace

bool wait_readable(int socket, std::chrono::milliseconds wait) {
  WSAPOLLFD waiting{as_socket(socket), POLLRDNORM, 0};
  return WSAPoll(&waiting, 1, static_cast<INT>(wait.count())) != 0;  // an error too: the caller's next call meets it
}

int accept_client(int listener) {
  SOCKET s = accept(as_socket(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return -1;
  // Not inherited by programs this process starts, as on Linux (SOCK_CLOEXEC).
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<int>(s);
}

std::string peer_address(int socket) {
  sockaddr_storage address{};
  int size = sizeof address;
  if (getpeername(as_socket(socket), reinterpret_cast<sockaddr*>(&address), &size) != 0) return "";
  char text[INET6_ADDRSTRLEN] = "";
  void* host = address.ss_family == AF_INET6 ? static_cast<void*>(&reinterpret_cast<sockaddr_in6&>(address).sin6_addr)
                                             : static_cast<void*>(&reinterpret_cast<sockaddr_in&>(address).sin_addr);
  return inet_ntop(address.ss_family, host, text, sizeof text) ? text : "";
}

uint16_t local_port(int socket) {
  sockaddr_in address{};
  int size = sizeof address;
  if (getsockname(as_socket(socket), reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

bool receive_exactly(int socket, uint8_t* buffer, size_t count, std::chrono::milliseconds gap) {
  while (count > 0) {
    if (!wait_readable(socket, gap)) return false;
    int n = recv(as_socket(socket), reinterpret_cast<char*>(buffer), static_cast<int>(count), 0);
    if (n <= 0) return false;
    buffer += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool reset_by_peer() { return WSAGetLastError() == WSAECONNRESET; }

// Windows refuses to shut a listening socket (WSAENOTCONN): a thread waiting
// on one wakes only at its wait's limit.
void shut(int socket) { shutdown(as_socket(socket), SD_BOTH); }
void close_socket(int socket) { closesocket(as_socket(socket)); }

}  // namespace socket_ops
