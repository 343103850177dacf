/*
 * Turns command line text into host settings and, once a variable table exists, into rows to watch
 * and values to force. The option functions only bind flags to fields, which parsing fills in
 * later, so the option structures must outlive the parse. Names, globs, assignments and the
 * duration stay text until the resolving functions check them against the table or parse them. The
 * remaining functions word what the user reads: the summary at the stop, the missing Python
 * notice, and setting errors renamed to the flag that caused them.
 */
#include "command_options.h"

#include <fmt/format.h>

#include <map>

#include "host_error.h"
#include "host_python.h"
#include "name_list.h"

// The callback holds a reference to `values` and replaces its content with the split list, so
// anything put there beforehand is lost once the option is given.
CLI::Option* add_list_option(CLI::App& command, const std::string& name, std::vector<std::string>& values,
                             const std::string& description) {
  return command
      .add_option_function<std::vector<std::string>>(
          name, [&values](const std::vector<std::string>& given) { values = split_lists(given); }, description)
      ->allow_extra_args(true);
}

void add_library_options(CLI::App& command, host_options& options) {
  command.add_option("--library", options.library_path, "the PLC library (default: the one beside plc-host)");
  command.add_option("--id", options.plc_id, "PLC_ID, hexadecimal (default: a fixed identity)");
  command.add_option("--state-dir", options.state_dir,
                     "folder for the retain files (default: $XDG_STATE_HOME/plc-host or ~/.local/state/plc-host)");
}

void add_python_init_option(CLI::App& command, host_options& options) {
  command.add_option("--python-init", options.python_init, "a Python file run into the namespace at start")
      ->check(CLI::ExistingFile);
}

void add_plc_options(CLI::App& command, plc_options& options) {
  add_library_options(command, options.host);
  // Set before parsing, so the default lookup stands unless --python-dll replaces it.
  options.host.python = host_python("");
  command
      .add_option_function<std::string>(
          "--python-dll", [&host = options.host](const std::string& dll) { host.python = host_python(dll); },
          "Windows: the python3.dll of the CPython to use (default: python3.dll, found the way Windows finds DLLs)")
      ->check(CLI::ExistingFile);
  // Kept as text here; run_duration_ns parses it and rejects a bad one.
  command.add_option("--for", options.duration, "run for this long, e.g. 9s, 1m30s (default: until Ctrl-C)");
  add_list_option(command, "--watch", options.watch, "variables to show: names or globs (default: the program's own)");
  add_list_option(command, "--force", options.force, "force NAME=VALUE from the start");
  command.add_option("--rt-priority", options.host.rt_priority,
                     "run the cycle under SCHED_FIFO at this priority, holding /dev/cpu_dma_latency at 0");
  command.add_flag("--rt-allow-cpu-idle", options.host.rt_allow_cpu_idle,
                   "with --rt-priority, leave /dev/cpu_dma_latency alone (CPU idle states stay allowed)");
}

// Rows come out in the order first mentioned, each once. The result points into `table`, which
// must outlive it.
std::vector<watched_variable> resolve_watch(const variable_table& table, const std::vector<std::string>& patterns) {
  std::vector<watched_variable> watched;
  auto add = [&](std::string name, const plc_variable* row) {
    // Duplicates are found by row, not by name, and the first mention wins: a variable named
    // outright and then matched by a glob keeps the name as typed.
    for (const watched_variable& w : watched)
      if (w.row == row) return;
    watched.push_back({std::move(name), row});
  };
  // With no patterns the loop below has nothing to do, so these rows are the whole result.
  if (patterns.empty())
    for (const plc_variable* row : table.program_variables()) add(table.short_name(*row), row);
  for (const std::string& pattern : patterns) {
    if (!is_glob(pattern)) {
      add(pattern, &table.resolve(pattern));
      continue;
    }
    std::vector<const plc_variable*> rows = table.match(pattern);
    // A glob without a match is an error even when other patterns found rows.
    if (rows.empty()) throw usage_error(fmt::format("{} matches no variable", pattern));
    for (const plc_variable* row : rows) add(table.short_name(*row), row);
  }
  return watched;
}

// Assignments are applied one by one, so if one throws, those before it are already forced.
void apply_forces(host_core& core, const std::vector<std::string>& assignments) {
  for (const std::string& assignment : assignments) {
    auto [row, value] = parse_assignment(core.variables(), assignment);
    core.force(row, value);
  }
}

// An empty text gives nullopt, meaning no time limit, while a zero duration is refused. 1m30s
// gives 90000000000.
std::optional<int64_t> run_duration_ns(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::optional<int64_t> ns = parse_duration_ns(text);
  if (!ns || *ns <= 0) throw usage_error(fmt::format("--for {}: expected a duration such as 9s, 1m30s or 500ms", text));
  return ns;
}

// Keeps the order, so entry i is the table index of watched[i].
std::vector<uint32_t> rows_of(const std::vector<watched_variable>& watched) {
  std::vector<uint32_t> rows;
  rows.reserve(watched.size());
  for (const watched_variable& w : watched) rows.push_back(w.row->index);
  return rows;
}

// The stored bytes are read according to the row's own type. Several forces are joined by commas,
// as in "A=1, B=2".
std::string describe_forces(const host_core& core) {
  std::string out;
  for (const auto& [row, value] : core.forced()) {
    const plc_variable& v = core.variables().row(row);
    out += fmt::format("{}{}={}", out.empty() ? "" : ", ", core.variables().short_name(v),
                       format_literal(v.type, reinterpret_cast<const uint8_t*>(value.data())));
  }
  return out.empty() ? "nothing" : out;
}

// The statistics are in nanoseconds, hence the division: 1500000 prints as 1.500 ms.
std::string stop_summary(const host_core& core, double elapsed_s) {
  PLC_CycleStats s = core.cycle_stats();
  uint64_t messages = core.messages_logged();
  return fmt::format(
      "stopped after {:.1f} s: {} cycles, lateness mean {:.3f} ms max {:.3f} ms, {} overruns, {} message{} "
      "logged, forced: {}",
      elapsed_s, s.cycles, s.latency_mean_ns / 1e6, s.latency_max_ns / 1e6, s.overruns, messages,
      messages == 1 ? "" : "s", describe_forces(core));
}

// Goes to stderr, apart from normal output, and does not stop the host.
void report_missing_python(const host_core& core) {
  if (!core.python_missing().empty())
    fmt::print(stderr, "plc-host: no Python found: {}; the Python blocks are answered with an error\n",
               core.python_missing());
}

// Swaps the setting's name for the flag the user typed: rt_priority with value 200 starts
// "--rt-priority 200: ". A new setting with a flag needs an entry in the map to be reported this
// way.
std::string flagged_message(const setting_error& e) {
  // The settings the core and the services name in their errors.
  static const std::map<std::string, std::string> flags = {
      {"plc_id", "--id"},     {"rt_priority", "--rt-priority"},         {"python_init", "--python-init"},
      {"modbus", "--modbus"}, {"modbus.writable", "--modbus-writable"}, {"http.address", "--http"},
      {"api.url", "--url"},   {"python_dll", "--python-dll"},
  };
  auto flag = flags.find(e.setting);
  // Settings without a flag keep the exception's own text.
  if (flag == flags.end()) return e.what();
  // Without a value the colon follows the flag directly, leaving no stray space.
  return e.value.empty() ? fmt::format("{}: {}", flag->second, e.problem)
                         : fmt::format("{} {}: {}", flag->second, e.value, e.problem);
}
