// How `plc-host run --mqtt ...` publishes: the broker, the topics, what is
// published and what a client may write.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Whether this build's libmosquitto has TLS: Debian's has; the Windows
// build's is built without.
#ifdef _WIN32
inline constexpr bool mqtt_tls_available = false;
#else
inline constexpr bool mqtt_tls_available = true;
#endif

enum class mqtt_format_kind { json, sparkplug };

struct mqtt_broker {
  std::string host;
  uint16_t port = 1883;
  bool tls = false;
  std::string ca_file;   // TLS: the CA that signed the broker's certificate; empty: the system's CAs
  std::string user;      // empty: none
  std::string password;  // from a file or the environment, never the command line
};

struct mqtt_settings {
  mqtt_broker broker;
  mqtt_format_kind format = mqtt_format_kind::json;
  std::string prefix;                         // empty: plc/<PLC_ID>
  std::vector<std::string> publish;           // names or globs; empty: the program's own variables
  std::vector<std::string> writable;          // names or globs a client may write; empty: none
  std::chrono::milliseconds min_interval{0};  // per variable, between two publications
  size_t queue = 10000;                       // messages kept while the broker is away
  std::string group_id = "plc";               // Sparkplug
  std::string edge_id;                        // Sparkplug; empty: PLC_ID
};
