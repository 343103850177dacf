// plc-host: runs the PLC library and shows, forces, traces and plots its
// variables by name.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "commands.h"
#include "host_error.h"
#include "opcua_cli.h"

int main(int argc, char** argv) {
  CLI::App app{"plc-host: runs the PLC, watches, forces, traces and plots its variables by name"};
  app.require_subcommand(1);
  int status = 0;
  add_vars_command(app, status);
  add_run_command(app, status);
  add_trace_command(app, status);
  add_plot_command(app, status);
  add_modbus_map_command(app, status);
  add_serve_command(app, status);
  add_ctl_command(app, status);
  add_opcua_info_command(app, status);
  add_opcua_user_command(app, status);
  std::vector<std::string> commands;
  for (const CLI::App* command : app.get_subcommands({})) commands.push_back(command->get_name());
  if (argc > 1 && argv[1][0] != '-' && std::find(commands.begin(), commands.end(), argv[1]) == commands.end()) {
    fmt::print(stderr, "plc-host: unknown command {} ({})\n", argv[1], fmt::join(commands, ", "));
    return 2;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    fmt::print(stderr, "plc-host: {}\n", e.what());
    return 2;
  } catch (const host_error& e) {
    fmt::print(stderr, "plc-host: {}\n", e.what());
    return e.exit_code;
  } catch (const std::exception& e) {
    fmt::print(stderr, "plc-host: {}\n", e.what());
    return 1;
  }
  return status;
}
