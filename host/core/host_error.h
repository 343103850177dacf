// The host's one error type: a message ready to print as one line, and the
// exit code it stands for (2: the user's input was wrong; 1: anything else).
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

struct host_error : std::runtime_error {
  int exit_code;
  explicit host_error(const std::string& message, int code = 1) : std::runtime_error(message), exit_code(code) {}
};

// A bad word on the command line: a name, a value, a condition.
inline host_error usage_error(const std::string& message) { return host_error(message, 2); }

// A value refused for one of the settings the core or a service was given.
// what() reads "VALUE: PROBLEM", or PROBLEM alone when the value is not at
// fault; a front end that has its own name for the setting (plc-host: a
// flag) puts that name first.
struct setting_error : host_error {
  std::string setting;  // a host_options field (plc_id), or SERVICE.FIELD (modbus.writable)
  std::string value;
  std::string problem;
  setting_error(std::string setting_name, std::string refused, std::string what_is_wrong, int code = 2)
      : host_error(refused.empty() ? what_is_wrong : refused + ": " + what_is_wrong, code),
        setting(std::move(setting_name)),
        value(std::move(refused)),
        problem(std::move(what_is_wrong)) {}
};
