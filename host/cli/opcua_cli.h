// The OPC UA server's options of `plc-host run|serve`, and the commands
// `plc-host opcua-info` and `plc-host opcua-user add NAME`.
#pragma once

#include <CLI/CLI.hpp>

#include "run_services.h"

void add_opcua_options(CLI::App& command, service_list& services);
void add_opcua_info_command(CLI::App& app, int& status);
void add_opcua_user_command(CLI::App& app, int& status);
