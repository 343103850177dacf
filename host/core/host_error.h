// The host's one error type: a message ready to print as one line, and the
// exit code it stands for (2: the user's input was wrong; 1: anything else).
#pragma once

#include <stdexcept>
#include <string>

struct host_error : std::runtime_error {
  int exit_code;
  explicit host_error(const std::string& message, int code = 1) : std::runtime_error(message), exit_code(code) {}
};

// A bad word on the command line: a name, a value, a condition.
inline host_error usage_error(const std::string& message) { return host_error(message, 2); }
