#include "loopback_connection.h"

#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
// Winsock must be started before the first socket of the process.
struct winsock_started {
  winsock_started() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
} const winsock;

SOCKET as_socket(int s) { return static_cast<SOCKET>(s); }
constexpr int no_signal = 0;  // Windows raises no signal on a closed peer
int wait_for(int s, int ms) {
  WSAPOLLFD waiting{as_socket(s), POLLRDNORM, 0};
  return WSAPoll(&waiting, 1, ms);
}
void close_socket(int s) { closesocket(as_socket(s)); }
#else
int as_socket(int s) { return s; }
constexpr int no_signal = MSG_NOSIGNAL;
int wait_for(int s, int ms) {
  pollfd waiting{s, POLLIN, 0};
  return poll(&waiting, 1, ms);
}
void close_socket(int s) { close(s); }
#endif

}  // namespace

loopback_connection::loopback_connection(uint16_t port, const std::string& source)
    : socket_(static_cast<int>(socket(AF_INET, SOCK_STREAM, 0))) {
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = bind(as_socket(socket_), reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
               connect(as_socket(socket_), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
}

loopback_connection::~loopback_connection() {
  if (socket_ >= 0) close_socket(socket_);
}

bool loopback_connection::send_bytes(const uint8_t* bytes, size_t count) {
  return send(as_socket(socket_), reinterpret_cast<const char*>(bytes), static_cast<int>(count), no_signal) ==
         static_cast<int>(count);
}

loopback_connection::heard loopback_connection::listen(std::chrono::milliseconds limit, std::vector<uint8_t>* bytes) {
  if (wait_for(socket_, static_cast<int>(limit.count())) <= 0) return heard::nothing;
  char buffer[300];
  auto n = recv(as_socket(socket_), buffer, sizeof buffer, 0);
  if (n <= 0) return heard::closed;
  if (bytes) bytes->assign(buffer, buffer + n);
  return heard::bytes;
}

bool loopback_connection::closed_by_server(std::chrono::milliseconds limit) {
  for (;;) {
    heard h = listen(limit);
    if (h != heard::bytes) return h == heard::closed;
  }
}

void loopback_connection::reset() {
  linger at_once{1, 0};
  setsockopt(as_socket(socket_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&at_once), sizeof at_once);
  close_socket(socket_);
  socket_ = -1;
}
