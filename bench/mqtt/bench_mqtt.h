// What the MQTT measurements share: mosquitto brokers of their own on free
// loopback ports (local_mosquitto.h), and a subscriber in the process that
// stamps each message on arrival.
#pragma once

#include <mosquitto.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "local_mosquitto.h"

// mosquitto for measurements: no limit on the messages it holds for a
// subscriber, and many on their way to it.
class bench_broker : public local_mosquitto {
 public:
  explicit bench_broker(const std::string& folder, const std::string& config = "")
      : local_mosquitto(folder, "max_queued_messages 0\nmax_inflight_messages 1000\n" + config) {}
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
