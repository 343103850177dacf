// A mosquitto broker of a test's or a measurement's own, on a free loopback
// port, and the background program it runs as. POSIX only.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

inline uint16_t free_loopback_port() {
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

inline bool loopback_accepts(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// A program (found on the PATH) in the background, its output appended to
// a file; killed at the end unless ended before.
class background_program {
 public:
  background_program(std::vector<std::string> argv, const std::string& output = "/dev/null") {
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
  ~background_program() { end(SIGKILL); }
  background_program(const background_program&) = delete;
  background_program& operator=(const background_program&) = delete;
  // Sends the signal and waits for the end.
  void end(int signal) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// mosquitto with the configuration `config`, where @PORT@ stands for its
// port; a plain listener on it comes first unless `config` names one. Its
// files (configuration, log, persistence) are in `folder`.
class local_mosquitto {
 public:
  local_mosquitto(const std::string& folder, const std::string& config) : folder_(folder), port_(free_loopback_port()) {
    std::filesystem::create_directories(folder_);
    std::string text = config.find("listener") == std::string::npos
                           ? "listener @PORT@ 127.0.0.1\nallow_anonymous true\n" + config
                           : config;
    for (size_t at; (at = text.find("@PORT@")) != std::string::npos;) text.replace(at, 6, std::to_string(port_));
    if (geteuid() == 0) text += "\nuser root\n";  // else it drops to a user who cannot read our files
    std::ofstream(folder_ + "/mosquitto.conf") << text << "\npersistence_location " << folder_ << "/\n";
    start();
  }
  uint16_t port() const { return port_; }
  std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
  const std::string& folder() const { return folder_; }
  std::string log_file() const { return folder_ + "/log.txt"; }

  // Returns once it takes connections (at most 10 s).
  void start() {
    process_ = std::make_unique<background_program>(
        std::vector<std::string>{"mosquitto", "-c", folder_ + "/mosquitto.conf"}, log_file());
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!loopback_accepts(port_) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // As an operator stops it, with SIGTERM.
  void stop() { process_->end(SIGTERM); }

 private:
  std::string folder_;
  uint16_t port_;
  std::unique_ptr<background_program> process_;
};
