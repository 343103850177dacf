// plc-host vars [GLOB]: the variable listing, one row per line.
#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "command_options.h"
#include "commands.h"
#include "host_error.h"

namespace {

struct vars_settings {
  host_options host;
  std::string pattern;
};

int list_variables(const vars_settings& s) {
  // Constructing the core loads the library and its variable listing. start() is never called, so
  // no PLC runs and the state folder's lock is not taken.
  host_core core(s.host);
  const variable_table& table = core.variables();
  // These point into the table, which the core owns, so they are valid only while `core` lives.
  std::vector<const plc_variable*> rows;
  // No pattern lists everything, a glob may match several rows, and a plain name resolves to
  // exactly one.
  if (s.pattern.empty())
    for (const plc_variable& row : table.rows()) rows.push_back(&row);
  else
    rows = is_glob(s.pattern) ? table.match(s.pattern) : std::vector{&table.resolve(s.pattern)};
  if (rows.empty()) throw usage_error(s.pattern + " matches no variable");
  // The longest path sets the column width, so the types line up whichever rows were chosen.
  size_t width = 0;
  for (const plc_variable* row : rows) width = std::max(width, row->path.size());
  for (const plc_variable* row : rows)
    fmt::print("{:>4}  {:<{}}  {}\n", row->index, row->path, width,
               row->retained ? fmt::format("{:<6}  retained", iec_type_name(row->type)) : iec_type_name(row->type));
  return 0;
}

}  // namespace

void add_vars_command(CLI::App& app, int& status) {
  auto settings = std::make_shared<vars_settings>();
  CLI::App* command = app.add_subcommand("vars", "list the variables: index, path, type, retained");
  add_library_options(*command, settings->host);
  command->add_option("GLOB", settings->pattern, "only the variables this name or glob matches");
  command->footer("example: plc-host vars 'TOF1.*'");
  command->callback([settings, &status] { status = list_variables(*settings); });
}
