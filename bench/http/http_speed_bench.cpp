// Requests per second on keep-alive connections: the web view's server
// beside a bare cpp-httplib server with TCP_NODELAY that answers the same
// bytes from memory, on 1 and on 32 connections, in the same run. Two
// paths: GET /api/values (the server and the API's own work: the token,
// the values, their JSON) and GET /style.css (the server alone). The client
// is a raw socket loop per connection, so that it costs the machine little
// next to the servers it measures. The two servers take turns over several
// rounds and each side's median counts, so other work on a shared machine
// weighs on both alike. The last line gives the two ratios of the goal:
// GET /api/values at 0.8x the bare server or better, on 1 and on 32
// connections.
//
//   http_speed_bench [seconds per run (default 2)] [rounds (default 3)]
#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <thread>

#include "host_core.h"
#include "http_server.h"
#include "raw_client.h"

namespace {

using namespace std::chrono;

const std::string token = "bench-token-0123456789abcdef";

std::string request_for(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct case_result {
  double ours, reference;
  double ratio() const { return ours / reference; }
};

case_result measure(int ours_port, int reference_port, const std::string& path, int connections, double seconds,
                    int rounds) {
  std::vector<double> ours, reference;
  for (int round = 0; round < rounds; ++round) {
    ours.push_back(raw_client::requests_per_second(ours_port, request_for(path), connections, seconds));
    reference.push_back(raw_client::requests_per_second(reference_port, request_for(path), connections, seconds));
  }
  return {median(ours), median(reference)};
}

// The library as anyone would set it up for speed: Nagle off (accepted
// sockets inherit it from the listener), unlimited keep-alive, a thread
// for every connection of the case.
struct bare_server {
  explicit bare_server(const std::map<std::string, std::string>& bodies) {
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    server.set_socket_options([](socket_t s) {
      int yes = 1;
      setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    });
    server.set_keep_alive_max_count(std::numeric_limits<size_t>::max());
    for (const auto& [path, body] : bodies)
      server.Get(path, [body](const httplib::Request&, httplib::Response& response) {
        response.set_content(body, "application/json");
      });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(milliseconds(1));
  }
  ~bare_server() {
    server.stop();
    thread.join();
  }
  httplib::Server server;
  int port;
  std::thread thread;
};

}  // namespace

int main(int argc, char** argv) {
  constexpr double goal = 0.8;
  double seconds = argc > 1 ? std::atof(argv[1]) : 2;
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  host_options o;
  o.library_path = PLC_LIBRARY_PATH;
  o.state_dir = (std::filesystem::temp_directory_path() / "plc_http_speed_bench").string();
  host_core core(o);
  core.start();
  http_settings settings;
  settings.tokens.write_token = token;
  http_server server(core, settings);
  auto sample = httplib::Client("127.0.0.1", server.port());
  sample.set_bearer_token_auth(token);
  std::map<std::string, std::string> bodies;
  for (const char* path : {"/api/values", "/style.css"}) {
    auto answer = sample.Get(path);
    if (!answer || answer->status != 200) {
      fmt::print("no answer from the web view for {}\n", path);
      return 1;
    }
    bodies[path] = answer->body;
  }
  bare_server bare(bodies);
  fmt::print("{} s per run, {} rounds taking turns, the median of each side; requests per second\n", seconds, rounds);
  std::map<int, double> values_ratio;
  for (const auto& [path, body] : bodies)
    for (int connections : {1, 32}) {
      case_result r = measure(server.port(), bare.port, path, connections, seconds, rounds);
      if (path == "/api/values") values_ratio[connections] = r.ratio();
      fmt::print(
          "{:<12} ({:>4} bytes)  connections {:>2}  web view {:8.0f}  bare httplib + TCP_NODELAY {:8.0f}  "
          "ratio {:4.2f}x\n",
          path, body.size(), connections, r.ours, r.reference, r.ratio());
    }
  bool met = values_ratio[1] >= goal && values_ratio[32] >= goal;
  fmt::print(
      "GET /api/values against bare httplib + TCP_NODELAY: {:.2f}x on 1 connection, {:.2f}x on 32 "
      "(goal {:.1f}x on both): {}\n",
      values_ratio[1], values_ratio[32], goal, met ? "met" : "NOT met");
  server.stop();
  core.stop();
  return 0;
}
