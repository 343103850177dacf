// plc-host run: starts the PLC and shows the watched variables, the cycle
// statistics and the log while it runs; Ctrl-C, SIGTERM, `quit` or the end of
// --for stop it, and a summary follows.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "commands.h"
#include "host_error.h"
#include "host_os.h"
#include "opcua_cli.h"
#include "run_services.h"
#include "run_view.h"
#include "stop_signal.h"

namespace {

constexpr auto refresh_interval = std::chrono::milliseconds(100);

struct run_settings {
  plc_options plc;
  service_list services;
};

struct run_session {
  host_core& core;
  std::vector<watched_variable> watched;
  bool quit = false;

  // One command line from the live view: the outcome, to show.
  std::string execute(const std::string& line) {
    std::string verb = line.substr(0, line.find(' '));
    std::string arg = verb.size() < line.size() ? line.substr(verb.size() + 1) : "";
    if (verb == "quit" || verb == "exit") {
      quit = true;
      return "stopping";
    }
    if (verb == "force" && !arg.empty()) {
      apply_forces(core, {arg});
      return "forced " + arg;
    }
    if (verb == "release" && arg == "all") {
      core.release_all();
      return "released every variable";
    }
    if (verb == "release" && !arg.empty()) {
      core.release(core.variables().resolve(arg).index);
      return "released " + arg;
    }
    if (verb == "watch" && !arg.empty()) {
      std::vector<watched_variable> more = resolve_watch(core.variables(), {arg});
      core.select(rows_of(more));
      for (watched_variable& w : more) watched.push_back(std::move(w));
      return "watching " + arg;
    }
    return fmt::format("not a command: {} (force NAME=VALUE, release NAME, release all, watch NAME, quit)", line);
  }
};

void print_summary(const host_core& core, double elapsed_s) {
  PLC_CycleStats s = core.cycle_stats();
  uint64_t messages = core.messages_logged();
  fmt::print("stopped after {:.1f} s: {} cycles, lateness mean {:.3f} ms max {:.3f} ms, {} overruns, {} message{} "
             "logged, forced: {}\n",
             elapsed_s, s.cycles, s.latency_mean_ns / 1e6, s.latency_max_ns / 1e6, s.overruns, messages,
             messages == 1 ? "" : "s", describe_forces(core));
}

int run_plc(run_settings& settings) {
  std::optional<int64_t> duration_ns = run_duration_ns(settings.plc.duration);
  settings.plc.host.stop_requested = stop_requested;  // a Ctrl-C during the init file
  host_core core(settings.plc.host);
  run_session session{core, resolve_watch(core.variables(), settings.plc.watch)};
  core.select(rows_of(session.watched));
  apply_forces(core, settings.plc.force);
  install_stop_signals();
  auto logs = core.subscribe_logs();
  // Whatever can fail on the user's input first: the PLC starts only once
  // the Python init file has run and the ports are bound.
  core.prepare();
  running_services services(settings.services, core);
  core.start();
  services.start(core);

  bool terminal = host_os::stdout_is_terminal();
  std::string title = "plc-host run  " + std::filesystem::path(core.library().path()).filename().string();
  std::unique_ptr<run_view> view = terminal ? make_live_view(title) : make_plain_view();
  auto started = std::chrono::steady_clock::now();
  std::optional<double> duration_s;
  if (duration_ns) duration_s = static_cast<double>(*duration_ns) / 1e9;
  double elapsed_s = 0;
  for (;;) {
    elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    while (auto event = logs->try_next()) view->log(*event);
    std::map<uint32_t, std::string> forced = core.forced();
    view->show({core.latest_trace(), session.watched, forced, core.cycle_stats(), elapsed_s, duration_s});
    while (auto line = view->command()) {
      try {
        view->status(session.execute(*line));
      } catch (const host_error& e) {
        view->status(e.what());
      }
    }
    if (session.quit || stop_requested() || (duration_s && elapsed_s >= *duration_s)) break;
    auto wait = refresh_interval;
    if (duration_s) wait = std::min(wait, std::chrono::milliseconds(static_cast<int64_t>((*duration_s - elapsed_s) * 1000) + 1));
    wait_for_stop(wait);
  }
  view->finish();
  services.stop();
  core.stop();
  while (auto event = logs->try_next())
    if (!terminal) view->log(*event);
  print_summary(core, elapsed_s);
  return 0;
}

}  // namespace

void add_run_command(CLI::App& app, int& status) {
  auto settings = std::make_shared<run_settings>();
  CLI::App* command = app.add_subcommand("run", "start the PLC and show its variables, cycle statistics and log");
  add_plc_options(*command, settings->plc);
  add_python_init_option(*command, settings->plc.host);
  add_modbus_options(*command, settings->services);
  add_opcua_options(*command, settings->services);
  add_http_options(*command, settings->services);
  command->callback([settings, &status] { status = run_plc(*settings); });
}
