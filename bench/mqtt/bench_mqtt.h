// What the MQTT measurements share: mosquitto brokers of their own on free
// loopback ports, and a subscriber in the process that stamps each message
// on arrival.
#pragma once

#include <mosquitto.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

uint16_t free_port();

// A program in the background, ended (SIGTERM, then waited for) at the end.
class spawned {
 public:
  spawned(std::vector<std::string> argv, const std::string& output = "/dev/null");
  ~spawned();
  spawned(const spawned&) = delete;
  spawned& operator=(const spawned&) = delete;
  void end(int signal);

 private:
  pid_t pid_ = -1;
};

// mosquitto with `config` (@PORT@ stands for its port) in `folder`.
class bench_broker {
 public:
  bench_broker(const std::string& folder, const std::string& config = "");
  uint16_t port() const { return port_; }
  std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

 private:
  uint16_t port_;
  std::unique_ptr<spawned> process_;
};

// Subscribed to `topic` on a thread of libmosquitto's; `handle` runs
// there with the arrival time.
class bench_subscriber {
 public:
  using handler = std::function<void(const std::string& topic, const std::string& payload,
                                     std::chrono::steady_clock::time_point arrived)>;
  bench_subscriber(uint16_t port, const std::string& topic, handler handle);
  ~bench_subscriber();

 private:
  static void on_connect(mosquitto*, void* self, int code);
  static void on_message(mosquitto*, void* self, const mosquitto_message* m);
  std::string topic_;
  handler handler_;
  mosquitto* client_;
};

// The "tick" of a JSON value payload, found without a parse.
long long tick_of(const std::string& payload);
