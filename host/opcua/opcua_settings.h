// How `plc-host run|serve --opcua ...` serves OPC UA: where, who may do what,
// and the limits that keep a crowd of clients from growing the process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct opcua_limits {
  uint16_t sessions = 64;
  uint16_t secure_channels = 80;  // sessions and some room for discovery
  uint32_t subscriptions_per_session = 16;
  uint32_t subscriptions = 256;
  uint32_t monitored_items_per_subscription = 1000;
  uint32_t monitored_items = 20000;
  uint32_t publish_requests_per_session = 16;
  uint32_t chunk_bytes = 65535;
  uint32_t message_bytes = 2 * 1024 * 1024;
  uint32_t chunks_per_message = 64;
  uint32_t nodes_per_request = 10000;
};

struct opcua_settings {
  std::string address = "127.0.0.1";
  uint16_t port = 4840;               // 0: any free port (the server reports the one it got)
  std::vector<std::string> writable;  // names or globs a client may write
  std::string users_file;             // empty: no users
  // Tests only: any client certificate is trusted.
  bool accept_any_certificate = false;
  // Tests only: a loopback address is served under the rules for other addresses.
  bool remote_rules = false;
  opcua_limits limits;
};
