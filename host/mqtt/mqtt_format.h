// What a topic layout and payload encoding (JSON, Sparkplug B) makes of the
// PLC's values, log and statistics, and what it reads from a client's
// message. The client decides when; a format decides only what goes out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "log_follower.h"
#include "plc_library.h"

struct mqtt_message {
  std::string topic, payload;
  int qos = 1;
  bool retain = false;
};

// A published variable's value as a trace showed it, in memory form.
struct value_change {
  uint32_t row;
  std::string bytes;
  bool forced;
};

// Values of one trace: its tick and the wall time it reached the host.
struct value_batch {
  uint32_t tick = 0;
  int64_t time_ms = 0;  // since the Unix epoch, UTC
  std::vector<value_change> values;
};

// What waits in the queue: a message ready to go, or values that a format
// encodes only when they go out (so that it can number them then).
using mqtt_record = std::variant<mqtt_message, value_batch>;

// What a client's message asks for: a row forced to a value in memory form,
// or released (nullopt).
struct mqtt_write {
  uint32_t row;
  std::optional<std::string> value;
};
struct mqtt_command {
  std::vector<mqtt_write> writes;
  bool rebirth = false;
  std::string error;  // the message cannot be read; nothing else is set
};

class mqtt_format {
 public:
  virtual ~mqtt_format() = default;
  // The last will of the next connection, and what it subscribes to.
  virtual mqtt_message will() = 0;
  virtual std::vector<std::string> subscriptions() const = 0;
  // Sent first on every connection: the status, or the birth certificate
  // with every value of `current`.
  virtual std::vector<mqtt_message> birth(const value_batch& current) = 0;
  // Queued behind what waited while the broker was away, so that the last
  // word on each variable is its current value; empty when birth said it.
  virtual std::vector<mqtt_record> republish(const value_batch& current) = 0;
  virtual std::vector<mqtt_record> changes(const value_batch& changed) = 0;
  // Values as they go out; `historical` when made before this connection.
  virtual std::vector<mqtt_message> encode(const value_batch& values, bool historical) = 0;
  virtual std::optional<mqtt_message> log(const log_event& event) = 0;
  virtual std::optional<mqtt_message> stats(const PLC_CycleStats& stats, size_t queued, uint64_t dropped) = 0;
  // The count of messages the queue lost while the broker was away.
  virtual std::optional<mqtt_message> dropped(uint64_t count, size_t queue) = 0;
  // The answer to a refused message; nullopt where the format ignores it.
  virtual std::optional<mqtt_message> refusal(const std::string& topic, const std::string& error) = 0;
  virtual mqtt_command read(const std::string& topic, const std::string& payload) = 0;
  // Sent at a clean stop, where the broker sends no will.
  virtual mqtt_message goodbye() = 0;
};
