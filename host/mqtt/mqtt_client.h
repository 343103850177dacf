// The MQTT client of plc-host: one thread of its own reads the core's
// traces and log, hands what changed to the format and the broker, keeps
// what the broker cannot take yet in the outbox, reconnects with back-off,
// and turns clients' writes into forces of the writable variables. The
// cycle never waits for it: the core drops traces a slow reader misses.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_core.h"
#include "mqtt_format.h"
#include "mqtt_link.h"
#include "mqtt_outbox.h"
#include "value_tracker.h"

// The settings resolved against the variables.
struct mqtt_plan {
  mqtt_settings settings;
  std::vector<uint32_t> published;  // rows, in index order
  std::vector<bool> writable;       // per row
  std::string client_id;
  std::string url;  // the broker, for messages
};

class mqtt_client {
 public:
  using clock = std::chrono::steady_clock;

  mqtt_client(host_core& core, mqtt_plan plan, std::unique_ptr<mqtt_format> format);
  ~mqtt_client();
  mqtt_client(const mqtt_client&) = delete;
  mqtt_client& operator=(const mqtt_client&) = delete;

  // The core is running: subscribes to it and starts the thread.
  void start();
  // Sends what it can within a moment, the goodbye, and ends the thread.
  void stop();

 private:
  struct in_flight {
    int id;
    queued_record entry;
  };

  void run();
  void wait_for_work();
  void take_traces();
  void take_logs();
  void publish_stats();
  void keep_connection();
  void flush();
  bool send(queued_record entry);
  void queue(std::vector<mqtt_record> records);
  void say_goodbye();

  void connected();
  void failed(const std::string& why, bool refused);
  void delivered(int id);
  void received(const std::string& topic, const std::string& payload);
  void refuse(const std::string& topic, const std::string& error);

  host_core& core_;
  mqtt_plan plan_;
  std::unique_ptr<mqtt_format> format_;
  value_tracker tracker_;
  mqtt_outbox outbox_;
  mqtt_link link_;
  std::shared_ptr<trace_queue> traces_;
  std::shared_ptr<log_queue> logs_;
  std::deque<in_flight> in_flight_;
  uint64_t connections_ = 0;
  clock::time_point next_attempt_{}, attempt_started_{}, next_stats_{};
  clock::duration retry_delay_;
  bool up_ = false, was_connected_ = false;
  std::string last_report_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};
