/*
 * Turns variable values, log events and cycle statistics into JSON messages under one topic
 * prefix, and reads set messages back into writes. On the way out, a row's raw bytes become a
 * typed value and a literal text side by side. On the way in, write_of checks topic and size,
 * finds the variable, then takes the payload as JSON or, failing that, as a literal. It reports
 * each refusal by throwing host_error, which read turns into the command's error text. Nothing is
 * kept between calls, so what goes out depends only on the arguments, the table and the identity.
 */
#include "json_format.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "host_error.h"
#include "mqtt_values.h"

using json = nlohmann::json;

namespace {

constexpr int64_t seconds_ns = 1'000'000'000;
constexpr size_t largest_write = 4096;  // bytes of a set payload
constexpr const char* level_names[] = {"error", "warning", "info", "debug"};

// Strings from the PLC need not be valid UTF-8. With the default handler dump would throw on them;
// replace puts U+FFFD in their place.
std::string text_of(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string topic_path(std::string path) {
  for (char& c : path)
    if (c == '.') c = '/';
  return path;
}

json json_of(const typed_value& value) {
  return std::visit(
      [](const auto& v) -> json {
        // JSON has no NaN or infinity, so such a value goes out as null; the literal text beside
        // it is still made from the bytes.
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, double>)
          return std::isfinite(v) ? json(v) : json();
        else
          return v;
      },
      value);
}

// A JSON value from a client as a typed value; nullopt for null, arrays and objects.
std::optional<typed_value> typed_of(const json& j) {
  // The order matters: is_number_integer is true for unsigned numbers too, so unsigned is asked
  // first and values above the int64_t range stay whole. A parsed 5 gives uint64_t, -5 gives
  // int64_t and 5.0 gives double.
  if (j.is_boolean()) return j.get<bool>();
  if (j.is_number_unsigned()) return j.get<uint64_t>();
  if (j.is_number_integer()) return j.get<int64_t>();
  if (j.is_number_float()) return j.get<double>();
  if (j.is_string()) return j.get<std::string>();
  return std::nullopt;
}

std::string trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

class json_format : public mqtt_format {
 public:
  json_format(const variable_table& table, std::string prefix, plc_identity identity)
      : table_(table), prefix_(std::move(prefix)), identity_(std::move(identity)) {}

  mqtt_message will() override { return status("offline"); }
  std::vector<std::string> subscriptions() const override { return {prefix_ + "/set/#"}; }
  std::vector<mqtt_message> birth(const value_batch&) override { return {status("online")}; }
  // One record holding the whole batch; encode splits it into a message per variable when it
  // leaves the queue.
  std::vector<mqtt_record> republish(const value_batch& current) override { return {current}; }

  // Encoded at once, one record per variable, so tick and time are those of the batch however long
  // the message waits. The queue then holds finished messages, and encode sees only the batches
  // from republish.
  std::vector<mqtt_record> changes(const value_batch& changed) override {
    std::vector<mqtt_record> records;
    for (const value_change& v : changed.values) records.emplace_back(value_message(changed, v));
    return records;
  }
  std::vector<mqtt_message> encode(const value_batch& values, bool) override {
    std::vector<mqtt_message> messages;
    for (const value_change& v : values.values) messages.push_back(value_message(values, v));
    return messages;
  }

  std::optional<mqtt_message> log(const log_event& e) override {
    int64_t ms = int64_t{e.sec} * 1000 + e.nsec / 1'000'000;
    json j = {{"level", e.level}, {"index", e.index}, {"tick", e.tick}, {"time", iso_time(ms)}, {"text", e.text}};
    // The bound keeps an unlisted level from reading past the array: 1 goes to /log/warning, 4 to
    // /log/unknown, and the number itself stays in the payload.
    const char* level = e.level < std::size(level_names) ? level_names[e.level] : "unknown";
    return mqtt_message{prefix_ + "/log/" + level, text_of(j)};
  }
  std::optional<mqtt_message> stats(const PLC_CycleStats& s, size_t queued, uint64_t dropped) override {
    json j = {{"cycles", s.cycles},
              {"overruns", s.overruns},
              {"latency_mean_ns", s.latency_mean_ns},
              {"latency_max_ns", s.latency_max_ns},
              {"exec_mean_ns", s.exec_mean_ns},
              {"exec_max_ns", s.exec_max_ns},
              {"queued", queued},
              {"dropped", dropped}};
    return mqtt_message{prefix_ + "/stats", text_of(j)};
  }
  std::optional<mqtt_message> dropped(uint64_t count, size_t queue) override {
    return mqtt_message{prefix_ + "/dropped", text_of({{"dropped", count}, {"queue", queue}})};
  }
  std::optional<mqtt_message> refusal(const std::string& topic, const std::string& error) override {
    return mqtt_message{prefix_ + "/error", text_of({{"topic", topic}, {"error", error}})};
  }
  mqtt_message goodbye() override { return status("offline"); }

  // A message gives either one write or an error, never both, and never asks for a rebirth. Only
  // host_error is caught here; other exceptions reach the caller.
  mqtt_command read(const std::string& topic, const std::string& payload) override {
    try {
      return {{write_of(topic, payload)}, false, ""};
    } catch (const host_error& e) {
      return {{}, false, e.what()};
    }
  }

 private:
  mqtt_message status(const char* state) const {
    json j = {{"state", state},
              {"library", identity_.library},
              {"plc_id", identity_.plc_id},
              {"started", iso_time(identity_.started_ms)}};
    // QoS 1 and retained: a client that subscribes later still learns the state, and the offline
    // will replaces the retained online on the same topic.
    return {prefix_ + "/status", text_of(j), 1, true};
  }

  mqtt_message value_message(const value_batch& batch, const value_change& v) const {
    const plc_variable& row = table_.row(v.row);
    const auto* bytes = reinterpret_cast<const uint8_t*>(v.bytes.data());
    json j = {{"value", json_of(typed_from(row.type, bytes, seconds_ns))},
              {"text", format_literal(row.type, bytes)},
              {"tick", batch.tick},
              {"time", iso_time(batch.time_ms)},
              {"forced", v.forced}};
    return {prefix_ + "/value/" + topic_path(row.path), text_of(j), 1, true};
  }

  // Throws host_error with the reason a write is refused.
  mqtt_write write_of(const std::string& topic, const std::string& payload) const {
    std::string set = prefix_ + "/set/";
    // The name must not be empty: with prefix "plc", "plc/set/" alone is refused while
    // "plc/set/Main/x" goes on as "Main.x".
    if (topic.rfind(set, 0) != 0 || topic.size() == set.size())
      throw host_error(fmt::format("{} is not a topic of this PLC: writes go to {}NAME", topic, set));
    if (payload.size() > largest_write)
      throw host_error(fmt::format("a payload of {} bytes is over the {}-byte limit", payload.size(), largest_write));
    std::string name = topic.substr(set.size());
    for (char& c : name)
      if (c == '/') c = '.';
    const plc_variable& row = table_.resolve(name);
    // With exceptions off, a payload that is no JSON comes back as discarded instead of throwing,
    // which is how a bare literal such as TRUE is told apart. The lower-case true is JSON and
    // takes the typed path below.
    json j = json::parse(payload, nullptr, false);
    if (j.is_discarded()) {
      std::string text = trimmed(payload);
      // A payload that opens like JSON was meant as JSON, so it gets that error instead of a
      // confusing one about a literal. Blank payloads go on to parse_literal as an empty text.
      if (!text.empty() && (text[0] == '{' || text[0] == '[' || text[0] == '"'))
        throw host_error(fmt::format("{}: the payload is not valid JSON", row.path));
      return {row.index, parse_literal(row.type, text, row.path)};
    }
    if (j.is_object()) {
      // Only the boolean true releases: {"release": false} and {"release": 1} fall through to the
      // error below, as does an object with a second key.
      if (j.size() == 1 && j.contains("release") && j["release"] == true) return {row.index, std::nullopt};
      if (j.size() != 1 || !j.contains("value"))
        throw host_error(fmt::format(R"({}: expected {{"value": V}} or {{"release": true}})", row.path));
      // The member is copied before j is replaced, so assigning a part of j to j itself works. An
      // object or null inside "value" is then refused by typed_of.
      j = j["value"];
    }
    std::optional<typed_value> value = typed_of(j);
    if (!value) throw host_error(fmt::format("{}: expected a value, not {}", row.path, j.type_name()));
    return {row.index, memory_from(row, *value, seconds_ns)};
  }

  // Held by reference: the table must outlive the format.
  const variable_table& table_;
  std::string prefix_;
  plc_identity identity_;
};

}  // namespace

std::unique_ptr<mqtt_format> make_json_format(const variable_table& table, std::string prefix, plc_identity identity) {
  return std::make_unique<json_format>(table, std::move(prefix), std::move(identity));
}

std::string iso_time(int64_t ms) {
  // The remainder is brought into 0 to 999 so that times before the epoch round down: -1 gives 999
  // ms and second -1, that is 23:59:59.999 of the day before.
  int64_t ms_part = (ms % 1000 + 1000) % 1000;
  auto second = std::chrono::sys_seconds(std::chrono::seconds((ms - ms_part) / 1000));
  return fmt::format("{:%FT%T}.{:03}Z", second, ms_part);
}
