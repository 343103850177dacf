// Services that `plc-host run` can start beside the PLC. A service adds its
// options to the run command and, when they are given, a factory to the list:
//
//   void add_http_options(CLI::App& run, service_list& services);
//
// declared here, and run_command.cpp calls it in its setup (one line). A
// factory returns null when its service was not asked for.
//
// running_services holds the services asked for through a run: made and
// prepared before the PLC starts, started once it runs, stopped in reverse.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <memory>
#include <vector>

#include "host_service.h"

using service_factory = std::function<std::unique_ptr<host_service>()>;
using service_list = std::vector<service_factory>;

void add_modbus_options(CLI::App& run, service_list& services);
void add_mqtt_options(CLI::App& command, service_list& services);
// The web view: --http [ADDRESS:]PORT and --token-file. `default_address`
// serves without --http (empty: no server unless asked for).
void add_http_options(CLI::App& command, service_list& services, const std::string& default_address = "");

class running_services {
 public:
  // Makes and prepares each service asked for; the PLC does not run yet.
  // Throws host_error, the services made so far stopped again.
  running_services(const service_list& factories, host_core& core);
  ~running_services() { stop(); }
  running_services(const running_services&) = delete;
  running_services& operator=(const running_services&) = delete;

  // The PLC runs: starts each in turn. Throws host_error.
  void start(host_core& core);
  void stop();

 private:
  std::vector<std::unique_ptr<host_service>> services_;
};
