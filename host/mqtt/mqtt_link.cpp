/*
 * Wraps one libmosquitto client at a time and drives it from the caller's thread. The library's
 * callbacks only note what happened; poll runs the network loop and then hands the notes to the
 * handlers. So no handler runs inside mosquitto_loop, where destroying the client would not be
 * allowed. A failure ends in close, which destroys the client and then calls refused or lost;
 * connecting again makes a new client.
 */
#include "mqtt_link.h"

#include <mosquitto.h>

#include <mutex>

#include "socket_ops.h"

namespace {

// By the MQTT rules a broker that hears nothing for one and a half times this, 15 s, drops the
// client and sends its will.
constexpr int keepalive_s = 10;
constexpr const char* system_ca_folder = "/etc/ssl/certs";

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

mqtt_link::mqtt_link(mqtt_broker broker, std::string client_id, int window, handlers on)
    : broker_(std::move(broker)), client_id_(std::move(client_id)), window_(window), on_(std::move(on)) {
  init_library();
}

mqtt_link::~mqtt_link() { destroy(); }

void mqtt_link::connect(const mqtt_message& will) {
  destroy();
  refusal_.clear();
  last_error_.clear();
  // The true asks for a clean session, so subscriptions have to be made anew after each connect.
  client_ = mosquitto_new(client_id_.c_str(), true, this);
  if (!client_) return on_.lost("out of memory");
  mosquitto_connect_callback_set(client_, on_connect);
  mosquitto_publish_callback_set(client_, on_publish);
  mosquitto_message_callback_set(client_, on_message);
  mosquitto_log_callback_set(client_, on_log);
  mosquitto_int_option(client_, MOSQ_OPT_SEND_MAXIMUM, window_);
  if (!broker_.user.empty())
    mosquitto_username_pw_set(client_, broker_.user.c_str(),
                              broker_.password.empty() ? nullptr : broker_.password.c_str());
  // The first step that fails keeps its code and skips the rest. TLS and the will have to be set
  // before connecting, as both take part in opening the connection.
  int code = MOSQ_ERR_SUCCESS;
  if (broker_.tls)
    code = mosquitto_tls_set(client_, broker_.ca_file.empty() ? nullptr : broker_.ca_file.c_str(),
                             broker_.ca_file.empty() ? system_ca_folder : nullptr, nullptr, nullptr, nullptr);
  if (code == MOSQ_ERR_SUCCESS)
    code = mosquitto_will_set(client_, will.topic.c_str(), static_cast<int>(will.payload.size()), will.payload.data(),
                              will.qos, will.retain);
  // Only starts the connection: connected_ stays false until a later poll brings the broker's
  // answer to on_connect.
  if (code == MOSQ_ERR_SUCCESS)
    code = mosquitto_connect_async(client_, broker_.host.c_str(), broker_.port, keepalive_s);
  if (code != MOSQ_ERR_SUCCESS) close(code, socket_ops::last_error());
}

void mqtt_link::subscribe(const std::string& topic) {
  if (connected_) mosquitto_subscribe(client_, nullptr, topic.c_str(), 1);
}

std::optional<int> mqtt_link::publish(const mqtt_message& m) {
  if (!connected_) return std::nullopt;
  int id = 0;
  int code = mosquitto_publish(client_, &id, m.topic.c_str(), static_cast<int>(m.payload.size()), m.payload.data(),
                               m.qos, m.retain);
  if (code != MOSQ_ERR_SUCCESS) return std::nullopt;  // the loop reports a lost connection
  return id;
}

void mqtt_link::poll(std::chrono::milliseconds wait) {
  if (!client_) return;
  int code = mosquitto_loop(client_, static_cast<int>(wait.count()), 1);
  int system_error = socket_ops::last_error();  // before the handlers make calls of their own
  // Before close, which throws the notes away: a confirmation that arrived together with the loss
  // still counts, and that message is not sent twice. A handler may have ended the client, hence
  // the second check of client_.
  dispatch();
  if (code != MOSQ_ERR_SUCCESS && client_) close(code, system_error);
}

// Handlers may publish, which may note more: each round takes what is noted.
void mqtt_link::dispatch() {
  // The connection is announced first, so subscriptions and births precede any answer. Each list
  // is swapped for an empty one, so notes added by a handler cannot disturb the loop over it.
  if (std::exchange(newly_connected_, false)) on_.connected();
  for (int id : std::exchange(delivered_, {})) on_.delivered(id);
  for (auto& [topic, payload] : std::exchange(received_, {})) on_.received(topic, payload);
}

void mqtt_link::disconnect() {
  if (!client_) return;
  // A proper DISCONNECT makes the broker discard the will. The loop gives it up to ten rounds of
  // 10 ms to leave and ends early once the connection is closed. No handler is called.
  if (connected_ && mosquitto_disconnect(client_) == MOSQ_ERR_SUCCESS)
    for (int i = 0; i < 10 && mosquitto_loop(client_, 10, 1) == MOSQ_ERR_SUCCESS; ++i) {
    }
  destroy();
}

void mqtt_link::on_connect(mosquitto*, void* self, int code) {
  auto* link = static_cast<mqtt_link*>(self);
  if (code != 0) {
    // A text in refusal_ is what makes close report a refusal instead of a loss.
    link->refusal_ = mosquitto_connack_string(code);
    if (link->refusal_.back() == '.') link->refusal_.pop_back();
    return;  // the library closes the connection; poll reports it
  }
  link->connected_ = link->newly_connected_ = true;
}

void mqtt_link::on_publish(mosquitto*, void* self, int id) { static_cast<mqtt_link*>(self)->delivered_.push_back(id); }

void mqtt_link::on_message(mosquitto*, void* self, const struct mosquitto_message* m) {
  // Copied by length, since the library frees the message after the callback and a payload may
  // contain zero bytes.
  std::string payload(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
  static_cast<mqtt_link*>(self)->received_.emplace_back(m->topic, std::move(payload));
}

void mqtt_link::on_log(mosquitto*, void* self, int level, const char* text) {
  // Kept for reason, which adds it to the library's general error text.
  if (level == MOSQ_LOG_ERR) static_cast<mqtt_link*>(self)->last_error_ = text;
}

std::string mqtt_link::reason(int code, int system_error) const {
  if (code == MOSQ_ERR_ERRNO) return socket_ops::error_text(system_error);
  std::string text = mosquitto_strerror(code);
  if (!text.empty() && text.back() == '.') text.pop_back();
  return last_error_.empty() ? text : text + ": " + last_error_;
}

void mqtt_link::close(int code, int system_error) {
  std::string why = refusal_.empty() ? reason(code, system_error) : refusal_;
  bool refused = !refusal_.empty();
  // Destroyed before the handler runs, so anything published from it is turned down. The reason is
  // a local copy, because a new connect would clear refusal_.
  destroy();
  if (refused)
    on_.refused(why);
  else
    on_.lost(why);
}

// Can be called with no client. Notes go with the client they came from, so the next one never
// sees its message ids.
void mqtt_link::destroy() {
  if (client_) mosquitto_destroy(client_);
  client_ = nullptr;
  connected_ = newly_connected_ = false;
  delivered_.clear();
  received_.clear();
}
