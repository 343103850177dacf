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

// Windows binds over closing connections anyway; its SO_REUSEADDR would let
// a second listener share the port.
void set_exclusive_port(int listener) {
  BOOL yes = TRUE;
  setsockopt(as_socket(listener), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}

void deepen_backlog(int listener) { listen(as_socket(listener), SOMAXCONN); }

int accept_client(int listener) {
  SOCKET s = accept(as_socket(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

bool out_of_sockets() {
  int error = WSAGetLastError();
  return error == WSAEMFILE || error == WSAENOBUFS;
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

uint16_t peer_port(int socket) {
  sockaddr_storage address{};
  int size = sizeof address;
  if (getpeername(as_socket(socket), reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                                             : reinterpret_cast<const sockaddr_in&>(address).sin_port);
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

// Winsock has no per-call MSG_DONTWAIT: the socket turns non-blocking.
void send_without_waiting(int socket, std::string_view bytes) {
  u_long yes = 1;
  ioctlsocket(as_socket(socket), FIONBIO, &yes);
  (void)send(as_socket(socket), bytes.data(), static_cast<int>(bytes.size()), 0);
}

void set_no_delay(int socket) {
  BOOL yes = TRUE;
  setsockopt(as_socket(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
}

// Winsock's own way to a second descriptor of a socket (it has no dup):
// the socket's description, taken up again in this process.
int duplicate(int socket) {
  WSAPROTOCOL_INFOW info;
  if (WSADuplicateSocketW(as_socket(socket), GetCurrentProcessId(), &info) != 0) return -1;
  SOCKET copy = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, 0);
  return copy == INVALID_SOCKET ? -1 : static_cast<int>(copy);
}

void shut(int socket) { shutdown(as_socket(socket), SD_BOTH); }
void close_socket(int socket) { closesocket(as_socket(socket)); }

}  // namespace socket_ops
