// plc-host: runs the PLC library and shows, forces, traces and plots its
// variables by name.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <string>
#include <vector>

#include "command_options.h"
#include "commands.h"
#include "host_error.h"
#include "opcua_cli.h"

namespace {

// The options every command shares may come before the command's name too:
// they move after it, where the command reads them.
std::vector<std::string> shared_options_after_command(std::vector<std::string> args) {
  static const std::vector<std::string> shared = {"--library", "--id", "--state-dir"};
  auto flag_of = [](const std::string& arg) { return arg.substr(0, arg.find('=')); };
  size_t at = 1;
  // An option written `--id 7` takes two words, `--id=7` one. For `plc-host --id 7 run` the loop
  // ends with `at` at 3, the command's name.
  while (at < args.size() && std::find(shared.begin(), shared.end(), flag_of(args[at])) != shared.end())
    at += args[at].find('=') == std::string::npos ? 2 : 1;
  // Nothing to move, or no command follows. A last option without its value pushes `at` past the
  // end, so this return also keeps the ranges below within the vector.
  if (at <= 1 || at >= args.size()) return args;
  std::vector<std::string> moved(args.begin() + 1, args.begin() + static_cast<std::ptrdiff_t>(at));
  args.erase(args.begin() + 1, args.begin() + static_cast<std::ptrdiff_t>(at));
  // The erase has brought the command to index 1, so the options go in at 2: `plc-host --id 7 run`
  // becomes `plc-host run --id 7`.
  args.insert(args.begin() + 2, moved.begin(), moved.end());
  return args;
}

}  // namespace

// The commands run inside app.parse, through their callbacks, so the inner handlers see parse
// errors and a command's own failures alike. The outer handler takes what is thrown outside them,
// such as while the commands are being added. Wrong usage found here or by the parser returns 2.
int main(int argc, char** argv) try {
  CLI::App app{"plc-host: runs the PLC, watches, forces, traces and plots its variables by name"};
  app.name("plc-host");
  app.require_subcommand(1);
  app.footer(
      "--library, --id and --state-dir may come before the command too.\n"
      "plc-host COMMAND --help lists a command's options.\n"
      "example: plc-host run --for 10s --watch 'OUT_*'");
  app.set_version_flag("--version", "plc-host " PLC_VERSION);
  // The callbacks keep a reference to this variable, so it must live until app.parse has returned.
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
  // Without a command: the usage, as for any other wrong word.
  if (argc == 1) {
    fmt::print(stderr, "{}", app.help());
    return 2;
  }
  std::vector<std::string> args = shared_options_after_command({argv, argv + argc});
  // Tested before parsing, so that the message can name the word and list the commands. An empty
  // word reads as a null character here and is refused too.
  if (args[1][0] != '-' && std::find(commands.begin(), commands.end(), args[1]) == commands.end()) {
    fmt::print(stderr, "plc-host: unknown command {} ({})\n", args[1], fmt::join(commands, ", "));
    return 2;
  }
  std::vector<char*> pointers;
  pointers.reserve(args.size());
  // The pointers lead into the strings of `args`, which must not change until the parsing is over.
  for (std::string& a : args) pointers.push_back(a.data());
  try {
    app.parse(static_cast<int>(pointers.size()), pointers.data());
  } catch (const CLI::ParseError& e) {
    // --help and --version arrive as parse errors with exit code 0; app.exit prints their text.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    fmt::print(stderr, "plc-host: {}\n", e.what());
    return 2;
  } catch (const setting_error& e) {
    fmt::print(stderr, "plc-host: {}\n", flagged_message(e));
    return e.exit_code;
  } catch (const host_error& e) {
    fmt::print(stderr, "plc-host: {}\n", e.what());
    return e.exit_code;
  } catch (const std::exception& e) {
    fmt::print(stderr, "plc-host: {}\n", e.what());
    return 1;
  }
  return status;
} catch (const std::exception& e) {
  fmt::print(stderr, "plc-host: {}\n", e.what());
  return 1;
}
