// The text of a socket error, from a call that really failed: on Windows
// Winsock's errors are no errno values, so the C library has no text for
// them.
#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "socket_ops.h"

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

TEST(SocketOps, AConnectionRefusedSaysSo) {
  // A port just free again: nobody listens there.
  int listener = static_cast<int>(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a = loopback(0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  uint16_t port = socket_ops::local_port(listener);
  socket_ops::close_socket(listener);

  int client = static_cast<int>(socket(AF_INET, SOCK_STREAM, 0));
  a = loopback(port);
  ASSERT_NE(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int error = socket_ops::last_error();
  socket_ops::close_socket(client);
  std::string text = socket_ops::error_text(error);
  EXPECT_NE(lower(text).find("refused"), std::string::npos) << error << ": " << text;
}

}  // namespace
