// winsock2.h before windows.h, which would otherwise bring the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include "opcua_os.h"

bool can_listen(const std::string& address, uint16_t port) {
  if (port == 0) return true;
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  bool ok = inet_pton(AF_INET, address.c_str(), &where.sin_addr) == 1;
  SOCKET s = ok ? socket(AF_INET, SOCK_STREAM, 0) : INVALID_SOCKET;
  // Exclusive: Windows lets SO_REUSEADDR take over a port others listen on.
  BOOL on = TRUE;
  if (s != INVALID_SOCKET)
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  ok = s != INVALID_SOCKET && bind(s, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
  if (s != INVALID_SOCKET) closesocket(s);
  WSACleanup();
  return ok;
}

std::string host_name() {
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof name;
  if (!GetComputerNameA(name, &size) || !name[0]) return "localhost";
  return name;
}
