// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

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

// Windows wakes no thread that waits on a socket another thread shuts (and
// refuses to shut a listening one), where Linux makes the socket read as
// ended. So each socket waited on gets a loopback datagram socket of its
// own, waited on beside it: shut() marks the socket and sends that one a
// datagram. Once marked, a socket reads as ended until it is closed.
struct waker {
  SOCKET datagrams = INVALID_SOCKET;
  bool shut = false;
};
std::mutex wakers_mu;
std::map<int, waker> wakers;

// The datagram socket beside `socket`; INVALID_SOCKET once it is shut.
SOCKET waker_of(int socket) {
  std::lock_guard lock(wakers_mu);
  waker& w = wakers[socket];
  if (w.shut) return INVALID_SOCKET;
  if (w.datagrams == INVALID_SOCKET) {
    w.datagrams = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(w.datagrams, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback);
  }
  return w.datagrams;
}

void wake(int socket) {
  std::lock_guard lock(wakers_mu);
  waker& w = wakers[socket];
  w.shut = true;
  if (w.datagrams == INVALID_SOCKET) return;
  sockaddr_in self{};
  int size = sizeof self;
  getsockname(w.datagrams, reinterpret_cast<sockaddr*>(&self), &size);
  sendto(w.datagrams, "", 1, 0, reinterpret_cast<sockaddr*>(&self), size);
}

bool is_shut(int socket) {
  std::lock_guard lock(wakers_mu);
  auto found = wakers.find(socket);
  return found != wakers.end() && found->second.shut;
}

void forget(int socket) {
  std::lock_guard lock(wakers_mu);
  auto found = wakers.find(socket);
  if (found == wakers.end()) return;
  if (found->second.datagrams != INVALID_SOCKET) closesocket(found->second.datagrams);
  wakers.erase(found);
}

}  // namespace

bool wait_readable(int socket, std::chrono::milliseconds wait) {
  SOCKET datagrams = waker_of(socket);
  if (datagrams == INVALID_SOCKET) return true;
  WSAPOLLFD waiting[2] = {{as_socket(socket), POLLRDNORM, 0}, {datagrams, POLLRDNORM, 0}};
  return WSAPoll(waiting, 2, static_cast<INT>(wait.count())) != 0;  // an error too: the caller's next call meets it
}

// Windows binds over closing connections anyway; its SO_REUSEADDR would let
// a second listener share the port.
void set_exclusive_port(int listener) {
  BOOL yes = TRUE;
  setsockopt(as_socket(listener), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}

void deepen_backlog(int listener) { listen(as_socket(listener), SOMAXCONN); }

int accept_client(int listener) {
  if (is_shut(listener)) return -1;  // still listening: accept would wait for the next client
  SOCKET s = accept(as_socket(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return -1;
  // Not inherited by programs this process starts, as on Linux (SOCK_CLOEXEC).
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<int>(s);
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

bool reset_by_peer() { return WSAGetLastError() == WSAECONNRESET; }

int last_error() {
  int error = WSAGetLastError();
  return error != 0 ? error : errno;
}

// Winsock's codes start at WSABASEERR; below are the C library's errno values.
std::string error_text(int code) {
  if (code < WSABASEERR) return std::strerror(code);
  char text[256] = "";
  DWORD size = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                              static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
  while (size > 0 && (text[size - 1] == '\n' || text[size - 1] == '\r' || text[size - 1] == '.')) --size;
  return size > 0 ? std::string(text, size) : "Winsock error " + std::to_string(code);
}

void shut(int socket) {
  shutdown(as_socket(socket), SD_BOTH);
  wake(socket);
}

void close_socket(int socket) {
  forget(socket);
  closesocket(as_socket(socket));
}

}  // namespace socket_ops
