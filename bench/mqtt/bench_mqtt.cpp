/*
 * Receives MQTT messages on libmosquitto's network thread, which calls the handler, and finds tick
 * numbers in JSON payloads by text search.
 */
#include "bench_mqtt.h"

#include <cstdlib>
#include <thread>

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
  // The unforced stop waits for the network thread to end, which needs the disconnect first;
  // destroy then runs with no callback active.
  mosquitto_disconnect(client_);
  mosquitto_loop_stop(client_, false);
  mosquitto_destroy(client_);
}

void bench_subscriber::on_connect(mosquitto* m, void* self, int code) {
  // Subscribing on each successful connect restores the subscription after a reconnect, since a
  // clean session does not keep it.
  if (code == 0) mosquitto_subscribe(m, nullptr, static_cast<bench_subscriber*>(self)->topic_.c_str(), 1);
}

void bench_subscriber::on_message(mosquitto*, void* self, const mosquitto_message* m) {
  auto now = std::chrono::steady_clock::now();
  static_cast<bench_subscriber*>(self)->handler_(
      m->topic, std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)), now);
}

long long tick_of(const std::string& payload) {
  size_t at = payload.find("\"tick\":");
  // The 7 skips the quoted key and colon: in {"tick":42} the match is at 1, so parsing starts at 8
  // and gives 42.
  return at == std::string::npos ? -1 : std::strtoll(payload.c_str() + at + 7, nullptr, 10);
}
