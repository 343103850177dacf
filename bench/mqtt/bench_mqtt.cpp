#include "bench_mqtt.h"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

extern char** environ;

namespace {

bool accepts(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

}  // namespace

uint16_t free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t size = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &size);
  close(s);
  return ntohs(a.sin_port);
}

spawned::spawned(std::vector<std::string> argv, const std::string& output) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  if (posix_spawnp(&pid_, raw[0], &files, nullptr, raw.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&files);
}

spawned::~spawned() { end(SIGTERM); }

void spawned::end(int signal) {
  if (pid_ <= 0) return;
  kill(pid_, signal);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bench_broker::bench_broker(const std::string& folder, const std::string& config) : port_(free_port()) {
  std::filesystem::create_directories(folder);
  std::string text = "listener @PORT@ 127.0.0.1\nallow_anonymous true\nmax_queued_messages 0\nmax_inflight_messages 1000\n" + config;
  for (size_t at; (at = text.find("@PORT@")) != std::string::npos;) text.replace(at, 6, std::to_string(port_));
  if (geteuid() == 0) text += "\nuser root\n";
  std::ofstream(folder + "/mosquitto.conf") << text;
  process_ = std::make_unique<spawned>(std::vector<std::string>{"mosquitto", "-c", folder + "/mosquitto.conf"},
                                       folder + "/log.txt");
  for (int i = 0; i < 500 && !accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bench_subscriber::bench_subscriber(uint16_t port, const std::string& topic, handler handle)
    : topic_(topic), handler_(std::move(handle)) {
  mosquitto_lib_init();
  client_ = mosquitto_new(nullptr, true, this);
  mosquitto_connect_callback_set(client_, on_connect);
  mosquitto_message_callback_set(client_, on_message);
  mosquitto_connect(client_, "127.0.0.1", port, 30);
  mosquitto_loop_start(client_);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // subscribed by then on loopback
}

bench_subscriber::~bench_subscriber() {
  mosquitto_disconnect(client_);
  mosquitto_loop_stop(client_, false);
  mosquitto_destroy(client_);
}

void bench_subscriber::on_connect(mosquitto* m, void* self, int code) {
  if (code == 0) mosquitto_subscribe(m, nullptr, static_cast<bench_subscriber*>(self)->topic_.c_str(), 1);
}

void bench_subscriber::on_message(mosquitto*, void* self, const mosquitto_message* m) {
  auto now = std::chrono::steady_clock::now();
  static_cast<bench_subscriber*>(self)->handler_(
      m->topic, std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)), now);
}

long long tick_of(const std::string& payload) {
  size_t at = payload.find("\"tick\":");
  return at == std::string::npos ? -1 : std::strtoll(payload.c_str() + at + 7, nullptr, 10);
}
