// Options several commands share: the library and the PLC's identity and
// state folder, the variables to watch and force, the run's duration.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host_core.h"
#include "host_error.h"
#include "trace_csv.h"

using watched_variable = named_variable;

struct plc_options {
  host_options host;
  std::vector<std::string> watch, force;
  std::string duration;  // --for, as given
};

// An option of several values: after one flag (or as the positional
// arguments when `name` is no flag), each also a comma list.
CLI::Option* add_list_option(CLI::App& command, const std::string& name, std::vector<std::string>& values,
                             const std::string& description);
// --library, --id, --state-dir.
void add_library_options(CLI::App& command, host_options& options);
// The above and --watch, --force, --for, --rt-priority, --rt-allow-cpu-idle,
// and the Python (--python-dll).
void add_plc_options(CLI::App& command, plc_options& options);
// --python-init, for the commands that serve the PLC's Python requests.
void add_python_init_option(CLI::App& command, host_options& options);

// The watched variables (the program's own variables when none were given).
std::vector<watched_variable> resolve_watch(const variable_table& table, const std::vector<std::string>& patterns);
// Resolves and forces every NAME=VALUE (before or while the PLC runs).
void apply_forces(host_core& core, const std::vector<std::string>& assignments);
// --for in nanoseconds; nullopt when not given. Throws a usage error.
std::optional<int64_t> run_duration_ns(const std::string& text);
std::vector<uint32_t> rows_of(const std::vector<watched_variable>& watched);
// The forces as NAME=VALUE, for summaries.
std::string describe_forces(const host_core& core);
// The line run and serve end with: the time, the cycle statistics, the
// messages and the forces left.
std::string stop_summary(const host_core& core, double elapsed_s);
// After the core's prepare: the line that says the application's Python
// blocks have no Python, when they have none.
void report_missing_python(const host_core& core);
// The error with the flag that gives its setting first, as the user sees it.
std::string flagged_message(const setting_error& e);
