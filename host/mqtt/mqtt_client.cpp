/*
 * Runs the loop that carries PLC values and logs to the broker and client writes back to the core.
 * Traces pass through the tracker, which says what is to be published now, then through the format
 * into the outbox; flush moves records from there to the link and keeps each QoS 1 message in
 * in_flight_ until it is confirmed. The link's handlers run inside its connect and poll calls, so
 * they share the loop's thread and its state needs no lock; only stopping_ is set from outside.
 * connections_ stamps each queued record, which later tells whether it predates the current
 * connection.
 */
#include "mqtt_client.h"

#include <fmt/format.h>

#include <algorithm>

#include "host_error.h"
#include "mqtt_values.h"

namespace {

using namespace std::chrono_literals;

constexpr int window = 256;  // QoS 1 messages on their way at once; holds a whole trace's values
constexpr auto idle_wait = 2ms;
constexpr auto first_retry = 500ms, longest_retry = std::chrono::duration_cast<std::chrono::milliseconds>(30s);
constexpr auto connect_limit = 10s;  // for the broker's CONNACK
constexpr auto stats_period = 1s;
constexpr auto goodbye_limit = 2s;
constexpr uint8_t warning = 1, info = 2;  // the log's levels, for host_core::report

}  // namespace

// The handlers capture this, which holds because the class can be neither copied nor moved. The
// tracker, outbox and link read plan_, not the moved-from plan, and so depend on plan_ being
// declared before them.
mqtt_client::mqtt_client(host_core& core, mqtt_plan plan, std::unique_ptr<mqtt_format> format)
    : core_(core),
      plan_(std::move(plan)),
      format_(std::move(format)),
      tracker_(core.variables(), plan_.published, plan_.settings.min_interval),
      outbox_(plan_.settings.queue),
      link_(plan_.settings.broker, plan_.client_id, window,
            {[this] { connected(); }, [this](const std::string& why) { failed(why, true); },
             [this](const std::string& why) { failed(why, false); }, [this](int id) { delivered(id); },
             [this](const std::string& topic, const std::string& payload) { received(topic, payload); }}),
      retry_delay_(first_retry) {}

mqtt_client::~mqtt_client() { stop(); }

void mqtt_client::start() {
  // Both subscriptions must exist before the thread starts, since the loop uses them without a
  // check.
  traces_ = core_.subscribe_traces();
  logs_ = core_.subscribe_logs(1024, true);  // with what was logged at the start
  next_stats_ = clock::now() + stats_period;
  thread_ = std::thread(&mqtt_client::run, this);
}

void mqtt_client::stop() {
  // Can be called again, as the destructor does: after the join the thread is no longer joinable.
  // The flag is not set back, so the client cannot be restarted.
  stopping_.store(true);
  if (thread_.joinable()) thread_.join();
}

void mqtt_client::run() {
  while (!stopping_.load()) {
    wait_for_work();
    take_traces();
    take_logs();
    // Sends values the tracker held back for the minimum interval and whose time has now come,
    // even when no new trace arrived.
    queue(format_->changes(tracker_.due(clock::now())));
    publish_stats();
    keep_connection();
    flush();
    // Polled without waiting in every round, so confirmations and client writes are handled even
    // while wait_for_work waits on the traces.
    link_.poll(0ms);
  }
  say_goodbye();
}

// On the socket while the broker holds up the queue, else on the traces.
void mqtt_client::wait_for_work() {
  if (link_.connected() && !outbox_.empty()) return link_.poll(idle_wait);
  auto wait = idle_wait;
  // A held-back value may be due sooner than the idle wait: due in 10 ms waits 2 ms, due in 1 ms
  // waits 1 ms, and one overdue by 3 ms does not wait at all.
  if (std::optional<clock::time_point> due = tracker_.next_due())
    wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(*due - clock::now()), 0ms, idle_wait);
  if (std::optional<trace_ptr> trace = traces_->next(wait))
    queue(format_->changes(tracker_.take(**trace, core_.forced(), wall_ms(), clock::now())));
}

void mqtt_client::take_traces() {
  while (std::optional<trace_ptr> trace = traces_->try_next())
    queue(format_->changes(tracker_.take(**trace, core_.forced(), wall_ms(), clock::now())));
}

void mqtt_client::take_logs() {
  while (std::optional<log_event> event = logs_->try_next())
    if (std::optional<mqtt_message> m = format_->log(*event)) queue({*m});
}

// Statistics are of the moment: sent only while connected, never queued.
void mqtt_client::publish_stats() {
  if (clock::now() < next_stats_) return;
  // Moves on before the connection is checked, so an outage leaves no burst of statistics behind.
  // Adding the period to the old time, not to now, keeps the rhythm free of drift.
  next_stats_ += stats_period;
  if (!link_.connected()) return;
  if (std::optional<mqtt_message> m = format_->stats(core_.cycle_stats(), outbox_.size(), outbox_.dropped()))
    link_.publish(*m);
}

// Connects once every published variable has a value to announce, and
// again after a failure once the back-off has passed.
void mqtt_client::keep_connection() {
  auto now = clock::now();
  if (link_.open()) {
    // The link is destroyed without calling a handler here, so failed has to be called by hand to
    // requeue messages and set the back-off.
    if (!link_.connected() && now - attempt_started_ > connect_limit) {
      link_.disconnect();
      failed(fmt::format("no answer within {} s", connect_limit.count()), false);
    }
    return;
  }
  if (!tracker_.complete() || now < next_attempt_) return;
  attempt_started_ = now;
  link_.connect(format_->will());
}

void mqtt_client::flush() {
  while (link_.connected() && in_flight_.size() < window && !outbox_.empty())
    if (!send(*outbox_.pop())) return;
}

// False when the connection would not take it; what is left goes back in front.
bool mqtt_client::send(queued_record entry) {
  std::vector<mqtt_message> messages;
  // Historical means queued under an earlier count: a batch stamped 1 and sent once connections_
  // is 2. What was queued before the first connection, stamped 0, counts as historical too.
  if (const auto* values = std::get_if<value_batch>(&entry.record))
    messages = format_->encode(*values, entry.connection < connections_);
  else
    messages.push_back(std::get<mqtt_message>(entry.record));
  for (size_t i = 0; i < messages.size(); ++i) {
    std::optional<int> id = link_.publish(messages[i]);
    if (!id) {
      std::vector<queued_record> rest;
      // If nothing went out, the record returns unencoded. Otherwise only the unsent rest does:
      // when the third of five fails, the first two are already in flight and three finished
      // messages go back under their old stamp.
      if (i == 0)
        rest.push_back(std::move(entry));  // to be encoded for the next connection
      else
        for (size_t k = i; k < messages.size(); ++k) rest.push_back({messages[k], entry.connection});
      outbox_.push_front(std::move(rest));
      return false;
    }
    if (messages[i].qos > 0) in_flight_.push_back({*id, {messages[i], entry.connection}});
  }
  return true;
}

void mqtt_client::queue(std::vector<mqtt_record> records) {
  for (mqtt_record& r : records) outbox_.push({std::move(r), connections_});
}

// What is queued and the goodbye, as far as the broker takes them in a
// moment; the goodbye is what the broker would have sent as the will.
void mqtt_client::say_goodbye() {
  auto until = clock::now() + goodbye_limit;
  if (link_.connected()) outbox_.append({format_->goodbye(), connections_});
  // Ends once everything is sent and confirmed, the connection drops or the limit passes. The
  // goodbye was appended last, so it cannot overtake the values still waiting.
  while (link_.connected() && !(in_flight_.empty() && outbox_.empty()) && clock::now() < until) {
    flush();
    link_.poll(idle_wait);
  }
  link_.disconnect();
}

void mqtt_client::connected() {
  // Counted first, so that all that was queued until now is older than this connection and what is
  // queued below belongs to it.
  ++connections_;
  up_ = true;
  retry_delay_ = first_retry;
  if (!was_connected_ || !last_report_.empty()) core_.report(info, fmt::format("MQTT: connected to {}", plan_.url));
  last_report_.clear();
  was_connected_ = true;
  // Every connection starts a clean session, in which the broker remembers no subscriptions. The
  // birth messages go straight to the link, ahead of the backlog in the outbox.
  for (const std::string& topic : format_->subscriptions()) link_.subscribe(topic);
  value_batch current = tracker_.current();
  for (const mqtt_message& m : format_->birth(current)) link_.publish(m);
  if (uint64_t dropped = outbox_.take_dropped()) {
    core_.report(warning, fmt::format("MQTT: {} messages dropped while the broker was away (--mqtt-queue {})", dropped,
                                      outbox_.capacity()));
    if (std::optional<mqtt_message> m = format_->dropped(dropped, outbox_.capacity())) link_.publish(*m);
  }
  if (connections_ > 1)  // the first connection's queue holds every value already
    for (mqtt_record& r : format_->republish(current)) outbox_.append({std::move(r), connections_});
}

void mqtt_client::failed(const std::string& why, bool refused) {
  // Kept before up_ is cleared: it tells a connection that broke from one that never came up.
  bool lost = up_;
  up_ = false;
  // Unconfirmed messages return to the front with their old stamps and are sent again. The broker
  // may already have had some of them, so delivery is at least once.
  std::vector<queued_record> unconfirmed;
  for (in_flight& f : in_flight_) unconfirmed.push_back(std::move(f.entry));
  in_flight_.clear();
  outbox_.push_front(std::move(unconfirmed));
  // Waits 500 ms, then 1, 2, 4, 8 and 16 s, then 30 s each time, until connected sets it back.
  next_attempt_ = clock::now() + retry_delay_;
  retry_delay_ = std::min<clock::duration>(retry_delay_ * 2, longest_retry);
  std::string line =
      refused ? fmt::format(
                    "MQTT: the broker at {} refused the connection: {}; trying again with "
                    "back-off",
                    plan_.url, why)
      : lost ? fmt::format(
                   "MQTT: lost the broker at {}: {}; queueing up to {} messages until it is "
                   "back",
                   plan_.url, why, outbox_.capacity())
             : fmt::format("MQTT: cannot reach the broker at {}: {}; trying again with back-off", plan_.url, why);
  // An outage that keeps failing for the same reason is logged once; connected clears the line, so
  // the next outage is logged again.
  if (line != last_report_) core_.report(warning, line);
  last_report_ = line;
}

void mqtt_client::delivered(int id) {
  // Births and statistics are published without an entry here, so an unknown id is normal and
  // ignored.
  auto it = std::find_if(in_flight_.begin(), in_flight_.end(), [id](const in_flight& f) { return f.id == id; });
  if (it != in_flight_.end()) in_flight_.erase(it);
}

void mqtt_client::received(const std::string& topic, const std::string& payload) {
  mqtt_command command = format_->read(topic, payload);
  if (command.rebirth)
    for (const mqtt_message& m : format_->birth(tracker_.current())) link_.publish(m);
  if (!command.error.empty()) return refuse(topic, command.error);
  for (const mqtt_write& w : command.writes) {
    const plc_variable& row = core_.variables().row(w.row);
    // Needs a flag for every row of the table. One refused write does not stop the others of the
    // same command.
    if (!plan_.writable[w.row]) {
      refuse(topic, fmt::format("{} is not writable over MQTT (see --mqtt-writable)", row.path));
      continue;
    }
    try {
      if (w.value)
        core_.force(w.row, *w.value);
      else
        core_.release(w.row);
    } catch (const host_error& e) {
      refuse(topic, e.what());
    }
  }
}

void mqtt_client::refuse(const std::string& topic, const std::string& error) {
  // The answer goes through the outbox like any other message; a format that has none leaves only
  // the log line.
  if (std::optional<mqtt_message> m = format_->refusal(topic, error))
    queue({*m});
  else
    core_.report(warning, fmt::format("MQTT: ignored a command on {}: {}", topic, error));
}
