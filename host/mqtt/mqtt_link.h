// One MQTT connection at a time, on libmosquitto, driven from one thread:
// every call, and every handler, is on the caller's thread. libmosquitto's
// callbacks only note what happened; poll runs the handlers once the
// library has returned, so a handler may call back into the link. Each
// connection is a fresh libmosquitto client, so nothing of a lost
// connection is resent behind the caller's back: what the broker did not
// confirm, the caller sends again.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mqtt_format.h"
#include "mqtt_settings.h"

struct mosquitto;

class mqtt_link {
 public:
  struct handlers {
    std::function<void()> connected;                      // the broker accepted
    std::function<void(const std::string& why)> refused;  // the broker refused; closed
    std::function<void(const std::string& why)> lost;     // closed, or never opened
    std::function<void(int id)> delivered;                // QoS 1: acknowledged
    std::function<void(const std::string& topic, const std::string& payload)> received;
  };

  // At most `window` messages of QoS 1 are on their way at once.
  mqtt_link(mqtt_broker broker, std::string client_id, int window, handlers on);
  ~mqtt_link();
  mqtt_link(const mqtt_link&) = delete;
  mqtt_link& operator=(const mqtt_link&) = delete;

  // Begins a connection with this last will. When it cannot even begin
  // (no such host, connection refused), `lost` has been called on return.
  void connect(const mqtt_message& will);
  void subscribe(const std::string& topic);
  // The message's id, or nullopt when there is no connection to take it.
  std::optional<int> publish(const mqtt_message& message);
  // Sends and receives for at most `wait`.
  void poll(std::chrono::milliseconds wait);
  // Ends the connection with a DISCONNECT, so the broker sends no will.
  void disconnect();

  bool open() const { return client_ != nullptr; }
  bool connected() const { return connected_; }

 private:
  static void on_connect(mosquitto*, void* self, int code);
  static void on_publish(mosquitto*, void* self, int id);
  static void on_message(mosquitto*, void* self, const struct mosquitto_message* message);
  static void on_log(mosquitto*, void* self, int level, const char* text);
  // `system_error`: socket_ops::last_error() right after the failed call,
  // which a MOSQ_ERR_ERRNO stands for.
  std::string reason(int code, int system_error) const;
  void dispatch();
  void close(int code, int system_error);
  void destroy();

  mqtt_broker broker_;
  std::string client_id_;
  int window_;
  handlers on_;
  mosquitto* client_ = nullptr;
  bool connected_ = false, newly_connected_ = false;
  std::vector<int> delivered_;
  std::vector<std::pair<std::string, std::string>> received_;
  std::string refusal_, last_error_;
};
