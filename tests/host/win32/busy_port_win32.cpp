#include <winsock2.h>

#include "busy_port.h"

namespace {

// Winsock counts its users: each port holds it up while it lives.
SOCKET start_and_open() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  return socket(AF_INET, SOCK_STREAM, 0);
}

}  // namespace

busy_port::busy_port() : socket_(static_cast<std::intptr_t>(start_and_open())) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof a;
  SOCKET s = static_cast<SOCKET>(socket_);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), size) == 0 && listen(s, 1) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &size) == 0)
    port_ = ntohs(a.sin_port);
}

busy_port::~busy_port() {
  closesocket(static_cast<SOCKET>(socket_));
  WSACleanup();
}
