// plc-host opcua-info: what a client needs to connect; plc-host opcua-user
// add NAME: a user of the OPC UA server, the password read from standard
// input (without echo in a terminal).
#include <fmt/format.h>

#include <filesystem>
#include <iostream>
#include <memory>

#include "command_options.h"
#include "host_core.h"
#include "host_error.h"
#include "host_os.h"
#include "opcua_cli.h"
#include "opcua_options.h"
#include "opcua_service.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

namespace {

struct info_arguments {
  std::string endpoint = "127.0.0.1:4840";
  std::string state_dir;
  bool remote_rules = false;
};

struct user_arguments {
  std::string name, users_file, state_dir;
  bool read_only = false;
};

// Lets --state-dir override the host's default folder. Both commands go through here, so a user
// added without options lands in the folder opcua-info reads by default.
std::string state_dir_or_default(const std::string& state_dir) {
  return state_dir.empty() ? default_state_dir() : state_dir;
}

// One line from standard input, not echoed when it is a terminal.
std::string read_password() {
  // Asked once and used for both the switch-off and the restore, so a piped password never touches
  // terminal modes and gets no prompt.
  bool terminal = host_os::stdin_is_terminal();
#ifdef _WIN32
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  if (terminal && GetConsoleMode(in, &saved)) SetConsoleMode(in, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
#else
  termios saved{};
  if (terminal && tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    // Clears only the echo bit of a copy; line editing and Ctrl-C keep working while the user
    // types, and saved stays as the state to go back to.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
#endif
  // The prompt goes to standard error, which leaves standard output with nothing but the result
  // line of add_user.
  if (terminal) fmt::print(stderr, "password: ");
  std::string password;
  // The outcome is kept rather than acted on here, because the terminal has to be restored before
  // the function may throw.
  bool got = static_cast<bool>(std::getline(std::cin, password));
  if (terminal) {
#ifdef _WIN32
    SetConsoleMode(in, saved);
#else
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
#endif
    // The user's Enter was not echoed, so the line break after the prompt is printed here.
    fmt::print(stderr, "\n");
  }
  // A password piped from a file with CRLF line ends arrives with a trailing carriage return,
  // which would otherwise become part of it.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  // Checked after the carriage return is gone: end of input, an empty line and a line holding only
  // CR are all refused, so no user gets an empty password.
  if (!got || password.empty()) throw usage_error("opcua-user add: expected a password on standard input");
  return password;
}

int add_user(const user_arguments& a) {
  // --users wins over --state-dir; the state folder matters only when no file is named.
  std::string file = a.users_file.empty()
                         ? (std::filesystem::path(state_dir_or_default(a.state_dir)) / "opcua-users").string()
                         : a.users_file;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  // The third argument says whether the user may write, the reverse of the flag. The password is
  // asked for only here, after the folder has been created, so a folder that cannot be made fails
  // before the prompt.
  opcua_add_user(file, a.name, !a.read_only, read_password());
  fmt::print("{} user {} in {}\n", a.read_only ? "read" : "write", a.name, file);
  return 0;
}

}  // namespace

void add_opcua_info_command(CLI::App& app, int& status) {
  // The options store into this struct when the command line is parsed, after this function has
  // returned; the callback's copy of the pointer keeps it alive until then.
  auto a = std::make_shared<info_arguments>();
  CLI::App* command = app.add_subcommand("opcua-info", "the OPC UA endpoint, its security policies and certificate");
  command->add_option("--opcua", a->endpoint, "the [ADDR:]PORT served (default 127.0.0.1:4840)");
  command->add_option("--state-dir", a->state_dir, "the state folder (default: plc-host's)");
  command->add_flag("--opcua-remote-rules", a->remote_rules, "as served with --opcua-remote-rules");
  command->footer("example: plc-host opcua-info --opcua 127.0.0.1:4840");
  command->callback([a, &status] {
    opcua_settings settings;
    settings.remote_rules = a->remote_rules;
    // Parsed before the state folder is created, so a mistyped endpoint ends the command without
    // leaving a new folder behind.
    parse_opcua_endpoint(a->endpoint, settings);
    std::string state_dir = state_dir_or_default(a->state_dir);
    std::filesystem::create_directories(state_dir);
    fmt::print("{}", opcua_info(settings, state_dir));
    // Reached only when nothing above threw; on an exception the caller's status keeps its value.
    status = 0;
  });
}

void add_opcua_user_command(CLI::App& app, int& status) {
  auto a = std::make_shared<user_arguments>();
  CLI::App* command = app.add_subcommand("opcua-user", "users of the OPC UA server");
  // Plain `opcua-user` without `add` is a parse error instead of a command that silently does
  // nothing.
  command->require_subcommand(1);
  command->footer("example: plc-host opcua-user add operator --read-only");
  CLI::App* add = command->add_subcommand("add", "add a user, or set a user's password and role");
  add->add_option("NAME", a->name, "the user's name")->required();
  add->add_option("--users", a->users_file, "the users file (default: opcua-users in the state folder)");
  add->add_option("--state-dir", a->state_dir, "the state folder (default: plc-host's)");
  add->add_flag("--read-only", a->read_only, "the user may read, not write");
  add->footer("example: plc-host opcua-user add operator --read-only   (asks for the password)");
  add->callback([a, &status] { status = add_user(*a); });
}
