// plc-host serve: the PLC with its web view and no terminal view; runs until
// Ctrl-C, SIGTERM or the end of --for.
#include <fmt/format.h>

#include <chrono>

#include "command_options.h"
#include "commands.h"
#include "opcua_cli.h"
#include "run_services.h"
#include "stop_signal.h"

namespace {

struct serve_settings {
  plc_options plc;
  service_list services;
};

int serve_plc(serve_settings& settings) {
  std::optional<int64_t> duration_ns = run_duration_ns(settings.plc.duration);
  settings.plc.host.stop_requested = stop_requested;  // a Ctrl-C during the init file
  host_core core(settings.plc.host);
  apply_forces(core, settings.plc.force);
  install_stop_signals();
  core.prepare();  // as in run: nothing starts before the port is bound
  running_services services(settings.services, core);
  core.start();
  services.start(core);
  auto started = std::chrono::steady_clock::now();
  auto until = duration_ns ? started + std::chrono::nanoseconds(*duration_ns) : std::chrono::steady_clock::time_point::max();
  while (!stop_requested() && std::chrono::steady_clock::now() < until) wait_for_stop(std::chrono::milliseconds(50));
  services.stop();
  core.stop();
  PLC_CycleStats s = core.cycle_stats();
  fmt::print("stopped after {:.1f} s: {} cycles, {} overruns\n",
             std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), s.cycles, s.overruns);
  return 0;
}

}  // namespace

void add_serve_command(CLI::App& app, int& status) {
  auto settings = std::make_shared<serve_settings>();
  CLI::App* command = app.add_subcommand("serve", "start the PLC with its web view (no terminal view)");
  add_plc_options(*command, settings->plc);
  add_python_init_option(*command, settings->plc.host);
  add_modbus_options(*command, settings->services);
  add_opcua_options(*command, settings->services);
  add_http_options(*command, settings->services, "127.0.0.1:8080");
  command->callback([settings, &status] { status = serve_plc(*settings); });
}
