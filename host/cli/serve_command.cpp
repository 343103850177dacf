// plc-host serve: the PLC with its web view and no terminal view; runs until
// Ctrl-C, SIGTERM or the end of --for.
#include <fmt/format.h>

#include <chrono>

#include "command_options.h"
#include "commands.h"
#include "plc_lifecycle.h"
#include "service_options.h"
#include "stop_signal.h"

namespace {

struct serve_settings {
  plc_options plc;
  service_list services;
};

int serve_plc(const serve_settings& settings) {
  plc_lifecycle plc(settings.plc, settings.services);
  plc.start();
  // Without a duration the deadline becomes time_point::max(), so only a stop request ends the
  // loop. The clock starts after start() returns, so start-up time is not taken from the run. Each
  // wait lasts at most 50 ms, which bounds how late the deadline is noticed.
  std::optional<int64_t> duration_ns = plc.duration_ns();
  auto started = std::chrono::steady_clock::now();
  auto until =
      duration_ns ? started + std::chrono::nanoseconds(*duration_ns) : std::chrono::steady_clock::time_point::max();
  while (!stop_requested() && std::chrono::steady_clock::now() < until) wait_for_stop(std::chrono::milliseconds(50));
  plc.stop();
  // Printed after stop(), so the seconds shown include the time the stop took.
  fmt::print("{}\n", stop_summary(plc.core(),
                                  std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()));
  return plc.finish(0);
}

}  // namespace

void add_serve_command(CLI::App& app, int& status) {
  auto settings = std::make_shared<serve_settings>();
  CLI::App* command = app.add_subcommand("serve", "start the PLC with its web view (no terminal view)");
  add_plc_options(*command, settings->plc);
  add_python_init_option(*command, settings->plc.host);
  add_service_options(*command, settings->services, "127.0.0.1:8080");
  add_systemd_service(settings->services);
  command->footer("example: plc-host serve --http 127.0.0.1:8080 --modbus 127.0.0.1:1502 --modbus-writable 'OUT_*'");
  // The callback shares ownership of the settings because the options write into them during
  // parsing, after this function has returned. `status` is held by reference and must outlive the
  // parse.
  command->callback([settings, &status] { status = serve_plc(*settings); });
}
