// The options of the services that run and serve start beside the PLC:
// Modbus (--modbus ...), MQTT (--mqtt ...) and the web view (--http, --token-file). Each
// service's options fill its arguments; add_service_options turns them into
// the service's settings and a factory, and joins what needs two services'
// settings (the web view's /api/modbus-map, in the Modbus server's order).
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "modbus_settings.h"
#include "run_services.h"

struct modbus_arguments {
  std::string endpoint;  // ADDR:PORT, :PORT or PORT; empty: no server
  std::string order = "high-first";
  std::vector<std::string> writable;
  bool release_on_disconnect = false;
};

struct http_arguments {
  std::string address;            // [ADDRESS:]PORT; empty: no web view
  std::string token_file;         // absolute
  std::string tls_cert, tls_key;  // absolute
  bool https = false, insecure_http = false;
};

void add_modbus_options(CLI::App& command, modbus_arguments& arguments);
// Throws a usage error for a bad --modbus.
modbus_settings modbus_settings_from(const modbus_arguments& arguments);
void add_http_options(CLI::App& command, http_arguments& arguments);
// The MQTT client's options (--mqtt ...) and its factory.
void add_mqtt_options(CLI::App& command, service_list& services);

// Every service's options, and their factories in `services`.
// `default_http_address` serves the web view without --http (empty: only
// when asked for).
void add_service_options(CLI::App& command, service_list& services, const std::string& default_http_address = "");
