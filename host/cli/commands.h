// The subcommands of plc-host. Each adds itself to the program; its callback
// runs the command and leaves the exit status in `status`.
#pragma once

#include <CLI/CLI.hpp>

void add_vars_command(CLI::App& app, int& status);
void add_run_command(CLI::App& app, int& status);
void add_trace_command(CLI::App& app, int& status);
void add_plot_command(CLI::App& app, int& status);
void add_modbus_map_command(CLI::App& app, int& status);
void add_serve_command(CLI::App& app, int& status);
void add_ctl_command(CLI::App& app, int& status);
