// The choice of HTTP server library, measured: bare cpp-httplib (the one
// the web view is built on, set up for speed) beside bare GNU libmicrohttpd
// (epoll, a thread pool, a connection timeout), each answering the same
// bytes from memory: keep-alive requests per second on 1 and 32 connections,
// and how a client fares while slow senders (one header byte per second)
// hold connections. The web view's own figures against bare cpp-httplib are
// http_speed_bench's and http_hold_bench.py's.
//
//   http_library_bench [seconds per case (3)] [slow senders (1000)] [seconds under slow senders (20)]
#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <thread>
#include <vector>

#include "raw_client.h"

namespace {

using namespace std::chrono;

const std::string body(532, 'x');  // the size of /api/values for the built-in application
const std::string request = "GET /api/values HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A fresh connection's request every 200 ms while `senders` connections
// trickle a request head in; an answer that takes over 2 s counts as lost.
void under_slow_senders(const char* name, int port, int senders, int seconds) {
  std::vector<int> slow;
  for (int i = 0; i < senders; ++i)
    if (int s = raw_client::connect_to(port); s >= 0) slow.push_back(s);
  std::atomic<bool> done{false};
  std::thread drip([&] {
    const std::string head = "GET /api/values HTTP/1.1\r\nX-Slow: ";
    for (size_t k = 0; !done; ++k) {
      for (int s : slow) (void)send(s, &head[std::min(k, head.size() - 1)], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(milliseconds(100));
    }
  });
  std::vector<double> latencies_ms;
  int lost = 0;
  for (auto end = steady_clock::now() + std::chrono::seconds(seconds); steady_clock::now() < end;) {
    auto started = steady_clock::now();
    int s = raw_client::connect_to(port);
    timeval limit{2, 0};
    if (s >= 0) setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string buffer;
    bool answered =
        s >= 0 && send(s, request.data(), request.size(), MSG_NOSIGNAL) > 0 && raw_client::read_answer(s, buffer);
    if (s >= 0) close(s);
    if (answered)
      latencies_ms.push_back(duration<double, std::milli>(steady_clock::now() - started).count());
    else
      ++lost;
    std::this_thread::sleep_for(milliseconds(200));
  }
  done = true;
  drip.join();
  for (int s : slow) close(s);
  std::sort(latencies_ms.begin(), latencies_ms.end());
  double median = latencies_ms.empty() ? 0 : latencies_ms[latencies_ms.size() / 2];
  double worst = latencies_ms.empty() ? 0 : latencies_ms.back();
  fmt::print("{:<14} {} slow senders ({} connected): {} answered, {} lost, p50 {:.1f} ms, max {:.1f} ms\n", name,
             senders, slow.size(), latencies_ms.size(), lost, median, worst);
}

struct bare_httplib {
  bare_httplib() {
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(std::numeric_limits<size_t>::max());
    server.Get("/api/values", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(body, "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(milliseconds(1));
  }
  ~bare_httplib() {
    server.stop();
    thread.join();
  }
  httplib::Server server;
  int port;
  std::thread thread;
};

// The first call for a request only marks it seen: answering at once makes
// the library close the connection after the answer.
MHD_Result answer_mhd(void*, MHD_Connection* connection, const char*, const char*, const char*, const char*, size_t*,
                      void** request_state) {
  static int seen;
  if (*request_state == nullptr) {
    *request_state = &seen;
    return MHD_YES;
  }
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_PERSISTENT);
  MHD_add_response_header(response, "Content-Type", "application/json");
  MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return queued;
}

struct bare_mhd {
  bare_mhd() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    daemon = MHD_start_daemon(MHD_USE_EPOLL_INTERNAL_THREAD, 0, nullptr, nullptr, answer_mhd, nullptr,
                              MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_THREAD_POOL_SIZE, 4U,
                              MHD_OPTION_CONNECTION_TIMEOUT, 10U, MHD_OPTION_CONNECTION_LIMIT, 4000U, MHD_OPTION_END);
    if (daemon) port = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT)->port;
  }
  ~bare_mhd() {
    if (daemon) MHD_stop_daemon(daemon);
  }
  MHD_Daemon* daemon;
  int port = 0;
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3;
  int senders = argc > 2 ? std::atoi(argv[2]) : 1000;
  int slow_seconds = argc > 3 ? std::atoi(argv[3]) : 20;
  rlimit files{8192, 8192};
  setrlimit(RLIMIT_NOFILE, &files);
  bare_httplib httplib_server;
  bare_mhd mhd_server;
  if (!mhd_server.daemon) {
    fmt::print("libmicrohttpd did not start\n");
    return 1;
  }
  fmt::print("{} s per case, requests per second, {}-byte answers\n", seconds, body.size());
  for (int connections : {1, 32}) {
    double mhd = raw_client::requests_per_second(mhd_server.port, request, connections, seconds);
    double httplib = raw_client::requests_per_second(httplib_server.port, request, connections, seconds);
    fmt::print("connections {:>2}  libmicrohttpd {:8.0f}  cpp-httplib {:8.0f}  ratio {:4.2f}x\n", connections, mhd,
               httplib, httplib / mhd);
  }
  under_slow_senders("libmicrohttpd", mhd_server.port, senders, slow_seconds);
  under_slow_senders("cpp-httplib", httplib_server.port, senders, slow_seconds);
  return 0;
}
