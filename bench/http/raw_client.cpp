/*
 * Measures a loopback HTTP server's throughput with one blocking thread per connection. Each
 * thread sends a request and waits for its complete answer before the next, so a connection has at
 * most one request in flight. The threads share an atomic answer count, which the calling thread
 * samples around the timed window.
 */
#include "raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

namespace raw_client {

using namespace std::chrono;

int connect_to(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int yes = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return s;
  close(s);
  return -1;
}

// Looks at leftover bytes before calling recv, so a connection must keep the same buffer from call
// to call.
bool read_answer(int s, std::string& buffer) {
  constexpr std::string_view length_field = "Content-Length: ";
  char chunk[16384];
  for (;;) {
    size_t head_end = buffer.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      size_t at = buffer.find(length_field);
      // A missing field gives npos, which is never below head_end, so it counts as length 0, as
      // does a match in the body.
      size_t length = at < head_end ? std::strtoul(buffer.c_str() + at + length_field.size(), nullptr, 10) : 0;
      if (buffer.size() >= head_end + 4 + length) {
        // With head_end 80 and length 5, this removes 80 + 4 + 5 = 89 bytes.
        buffer.erase(0, head_end + 4 + length);
        return true;
      }
    }
    ssize_t n = recv(s, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

double requests_per_second(int port, const std::string& request, int connections, double seconds) {
  std::atomic<uint64_t> answered{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> clients;
  clients.reserve(static_cast<size_t>(connections));
  for (int i = 0; i < connections; ++i)
    clients.emplace_back([&] {
      int s = connect_to(port);
      if (s < 0) std::abort();  // a refused connection would measure nothing
      std::string buffer;
      while (!done && send(s, request.data(), request.size(), MSG_NOSIGNAL) > 0 && read_answer(s, buffer)) ++answered;
      close(s);
    });
  std::this_thread::sleep_for(milliseconds(300));  // connected and warm
  uint64_t before = answered;
  auto started = steady_clock::now();
  std::this_thread::sleep_for(duration<double>(seconds));
  // Subtracting leaves out the warm-up's answers; those arriving after this reading are not
  // counted either.
  uint64_t count = answered - before;
  double elapsed = duration<double>(steady_clock::now() - started).count();
  done = true;
  for (std::thread& t : clients) t.join();
  return static_cast<double>(count) / elapsed;
}

}  // namespace raw_client
