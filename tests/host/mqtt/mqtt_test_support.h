// What the MQTT tests run plc-host against: a real mosquitto on a free
// loopback port, started and stopped by the test, and mosquitto_sub
// recording what a subscriber receives.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host_program.h"
#include "local_mosquitto.h"

// A broker of the test's own, in a folder of the test's named after it.
class test_broker : public local_mosquitto {
 public:
  explicit test_broker(const std::string& name, const std::string& config = "");
  std::string log() const;
};

// mosquitto_sub on some topics, each line "RETAIN TOPIC PAYLOAD".
struct received_message {
  bool retained;
  std::string topic, payload;
};
class test_subscriber {
 public:
  test_subscriber(const test_broker& broker, const std::vector<std::string>& topics,
                  const std::vector<std::string>& options = {});
  std::vector<received_message> messages() const;
  // Waits until `done` holds for the messages so far (at most `limit`).
  bool wait_for(const std::function<bool(const std::vector<received_message>&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  void stop() { process_.reset(); }

 private:
  std::string file_;
  std::unique_ptr<background_program> process_;
};

// mosquitto_pub of one message (QoS 1); true when it was sent.
bool publish(const test_broker& broker, const std::string& topic, const std::string& payload, bool retain = false);

// plc-host run on a library, with its own state folder and the broker.
std::vector<std::string> plc_host_args(const std::string& library, const std::string& state,
                                       std::vector<std::string> args);
// The messages on one topic, in order.
std::vector<received_message> on_topic(const std::vector<received_message>& all, const std::string& topic);
// SELECT flips every cycle: its messages tell which changes arrived. In
// the order of first arrival (QoS 1 may deliver one twice):
struct flip {
  long long tick;
  bool value;
};
std::vector<flip> flips(const std::vector<received_message>& select_messages);
// The gaps between flips that the host's trace reader does not explain, as
// {tick before, ticks missing}. A few ticks the reader missed (a loaded
// machine) hide one flip, so the next message comes an odd number of ticks
// later with the other value; a lost message leaves any other gap.
std::vector<std::pair<long long, long long>> unexplained_gaps(const std::vector<flip>& run);

// A number field of a JSON payload.
long long json_number(const std::string& payload, const std::string& field);
