// The MQTT options of `plc-host run` and `serve`, turned into the service's
// settings. The password comes from a file or the environment, never from
// the command line, where other users could read it.
#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "command_options.h"
#include "core_bound_service.h"
#include "host_error.h"
#include "iec_value.h"
#include "mqtt_service.h"
#include "service_options.h"

namespace {

// Turns the --mqtt flags into an entry of the service list. Parsing fills an mqtt_arguments that a
// factory on the list shares; when called, the factory checks the values, throwing usage errors,
// and hands the settings to a core_bound_service, which makes the real service once the core
// exists. The broker URL is taken apart first, since the password and the CA file are judged by
// its user and scheme.
constexpr const char* password_variable = "PLC_HOST_MQTT_PASSWORD";

// The values as typed, or the defaults of flags not given. An empty prefix or edge_id leaves the
// one in mqtt_settings untouched.
struct mqtt_arguments {
  std::string url, prefix, format = "json", min_interval = "0s", password_file, ca_file, group_id = "plc", edge_id;
  std::vector<std::string> publish, writable;
  size_t queue = 10000;
};

// mqtt[s]://[USER@]HOST[:PORT], HOST an IPv6 address in brackets.
mqtt_broker broker_from(const std::string& url) {
  auto wrong = [&] {
    return usage_error(fmt::format("--mqtt {}: expected mqtt://[USER@]HOST[:PORT] or mqtts://[USER@]HOST[:PORT]", url));
  };
  mqtt_broker b;
  std::string_view rest = url;
  if (rest.starts_with("mqtts://"))
    b.tls = true;
  else if (!rest.starts_with("mqtt://"))
    throw wrong();
  if (b.tls && !mqtt_tls_available)
    throw usage_error(fmt::format("--mqtt {}: mqtts:// is not available in the Windows build", url));
  rest.remove_prefix(b.tls ? 8 : 7);
  b.port = b.tls ? 8883 : 1883;
  // The last @ ends the user, so a user name may itself hold one: a@b@broker gives the user a@b.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    b.user = rest.substr(0, at);
    rest.remove_prefix(at + 1);
  }
  // An IPv6 address holds colons itself, so its end is the bracket: [::1]:1884 gives the host ::1
  // and leaves :1884. Otherwise the first colon ends the host.
  bool bracketed = rest.starts_with('[');
  size_t host_end = bracketed ? rest.find(']') : rest.find(':');
  if (bracketed && host_end == std::string_view::npos) throw wrong();
  b.host = bracketed ? rest.substr(1, host_end - 1) : rest.substr(0, host_end);
  // With no colon after a plain host nothing is left, and the scheme's default port stands.
  rest = host_end == std::string_view::npos ? "" : rest.substr(host_end + (bracketed ? 1 : 0));
  if (!rest.empty()) {
    unsigned port = 0;
    auto [end, error] = std::from_chars(rest.data() + 1, rest.data() + rest.size(), port);
    // What follows the host must be a colon and digits to the very end. This refuses [::1]x, a
    // lone colon, port 0 and a path after the port.
    if (rest[0] != ':' || error != std::errc() || end != rest.data() + rest.size() || port == 0 || port > 65535)
      throw wrong();
    b.port = static_cast<uint16_t>(port);
  }
  if (b.host.empty() || b.host.find_first_of("/?#@ ") != std::string::npos) throw wrong();
  return b;
}

// The file goes before the environment. A file without a user in the URL is an error, but a
// password in the environment without a user is ignored, as the variable may be set for other
// runs.
std::string password_from(const mqtt_arguments& a, const mqtt_broker& b) {
  if (!a.password_file.empty()) {
    if (b.user.empty()) throw usage_error("--mqtt-password-file: a password needs a user: mqtt://USER@HOST");
    std::ifstream in(a.password_file);
    std::string line;
    if (!in || !std::getline(in, line))
      throw usage_error(fmt::format("--mqtt-password-file {}: cannot read a password from it", a.password_file));
    // getline drops only the line feed, so a file with Windows line ends would leave a carriage
    // return in the password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  const char* from_environment = std::getenv(password_variable);
  return from_environment && !b.user.empty() ? from_environment : "";
}

// Topic levels a prefix or a Sparkplug id may hold: no wildcards, no empty level.
std::string checked_topic(const std::string& option, const std::string& text, bool levels) {
  // With levels, plant/line1 passes, while /plant, plant/ and plant//line1 are refused for their
  // empty level. Without levels any slash is refused.
  bool bad = text.empty() || text.find_first_of(levels ? "+#" : "+#/") != std::string::npos || text.front() == '/' ||
             text.back() == '/' || text.find("//") != std::string::npos;
  if (bad)
    throw usage_error(fmt::format("{} {}: expected {} without + or #", option, text,
                                  levels ? "topic levels such as plant/line1/press" : "a name without /"));
  return text;
}

mqtt_settings settings_from(const mqtt_arguments& a) {
  mqtt_settings s;
  s.broker = broker_from(a.url);
  s.broker.password = password_from(a, s.broker);
  s.broker.ca_file = a.ca_file;
  // Refused rather than ignored, since without TLS no certificate would be checked.
  if (!a.ca_file.empty() && !s.broker.tls) throw usage_error("--mqtt-ca-file: the broker URL is not mqtts://");
  s.format = a.format == "sparkplug" ? mqtt_format_kind::sparkplug : mqtt_format_kind::json;
  if (!a.prefix.empty()) s.prefix = checked_topic("--mqtt-prefix", a.prefix, true);
  s.publish = a.publish;
  s.writable = a.writable;
  std::optional<int64_t> ns = parse_duration_ns(a.min_interval);
  if (!ns || *ns < 0)
    throw usage_error(fmt::format("--mqtt-min-interval {}: expected a duration such as 100ms or 1s", a.min_interval));
  // The cast drops fractions of a millisecond: 1500 microseconds become 1 ms, and anything shorter
  // than 1 ms becomes 0.
  s.min_interval = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(*ns));
  s.queue = a.queue;
  s.group_id = checked_topic("--mqtt-group-id", a.group_id, false);
  if (!a.edge_id.empty()) s.edge_id = checked_topic("--mqtt-edge-id", a.edge_id, false);
  return s;
}

// Fixes a path against the folder the user typed it in, because the files are read after parsing
// and the working directory changes when the PLC starts.
std::string absolute(const std::string& path) { return std::filesystem::absolute(path).string(); }

}  // namespace

void add_mqtt_options(CLI::App& command, service_list& services) {
  auto a = std::make_shared<mqtt_arguments>();
  CLI::Option* mqtt =
      command.add_option("--mqtt", a->url, "publish to the MQTT broker at mqtt[s]://[USER@]HOST[:PORT]");
  // Like the other options below, refused when --mqtt is missing, so that a setting without effect
  // does not go unnoticed.
  command.add_option("--mqtt-prefix", a->prefix, "the topics' prefix (default plc/<PLC_ID>)")->needs(mqtt);
  add_list_option(command, "--mqtt-publish", a->publish,
                  "variables to publish: names or globs (default: the program's own)")
      ->needs(mqtt);
  add_list_option(command, "--mqtt-writable", a->writable,
                  "variables a client may write: names or globs (default none)")
      ->needs(mqtt);
  command.add_option("--mqtt-format", a->format, "json (default) or sparkplug (Sparkplug B)")
      ->check(CLI::IsMember({"json", "sparkplug"}))
      ->needs(mqtt);
  command
      .add_option("--mqtt-min-interval", a->min_interval,
                  "least time between two publications of a variable, "
                  "e.g. 100ms (default 0: every change, once per cycle)")
      ->needs(mqtt);
  command.add_option("--mqtt-queue", a->queue, "messages kept while the broker is away (default 10000)")
      ->check(CLI::Range(size_t{1}, size_t{10'000'000}))
      ->needs(mqtt);
  command
      .add_option("--mqtt-password-file", a->password_file,
                  std::string("a file whose first line is the user's password (else $") + password_variable + ")")
      ->check(CLI::ExistingFile)
      ->transform(absolute)
      ->needs(mqtt);
  command
      .add_option("--mqtt-ca-file", a->ca_file,
                  "mqtts: the CA certificate the broker's is checked against "
                  "(default: the system's)")
      ->check(CLI::ExistingFile)
      ->transform(absolute)
      ->needs(mqtt);
  command.add_option("--mqtt-group-id", a->group_id, "Sparkplug group id (default plc)")->needs(mqtt);
  command.add_option("--mqtt-edge-id", a->edge_id, "Sparkplug edge node id (default PLC_ID)")->needs(mqtt);
  // The URL is tested inside the factory because this line runs before parsing, when it is still
  // empty. A null result stands for no MQTT service.
  services.push_back([a]() -> std::unique_ptr<host_service> {
    if (a->url.empty()) return nullptr;
    return std::make_unique<core_bound_service<mqtt_settings, make_mqtt_service>>(settings_from(*a));
  });
}
