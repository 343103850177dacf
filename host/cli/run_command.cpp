// plc-host run: starts the PLC and shows the watched variables, the cycle
// statistics and the log while it runs; Ctrl-C, SIGTERM, `quit` or the end of
// --for stop it, and a summary follows.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "commands.h"
#include "host_error.h"
#include "name_list.h"
#include "plc_lifecycle.h"
#include "run_view.h"
#include "service_options.h"
#include "stop_signal.h"

namespace {

constexpr auto refresh_interval = std::chrono::milliseconds(100);
constexpr int exit_retain_not_saved = 3;  // the PLC ran, but what it retained is lost

struct run_settings {
  plc_options plc;
  service_list services;
};

// What the typed commands act on: the running core, the watch list that each frame shows, and
// quit, which run_plc's loop tests after the commands.
struct run_session {
  host_core& core;
  std::vector<watched_variable> watched;
  bool quit = false;

  // One command line from the live view: the outcome, to show. Its words
  // are lists as on the command line (name_list.h).
  std::string execute(const std::string& line) {
    std::vector<std::string> args = split_list(line);
    std::string verb = args.empty() ? "" : args[0];
    // The verb is taken off first, so args and shown hold only its operands; a blank line leaves
    // the verb empty and falls through to the last return.
    if (!args.empty()) args.erase(args.begin());
    std::string shown = fmt::format("{}", fmt::join(args, " "));
    // Operands are not accepted: "quit now" is answered as not a command and the PLC runs on.
    if ((verb == "quit" || verb == "exit") && args.empty()) {
      quit = true;
      return "stopping";
    }
    if (verb == "force" && !args.empty()) {
      apply_forces(core, args);
      return "forced " + shown;
    }
    // Must come before the general release below, which would look up "all" as a variable name.
    if (verb == "release" && args == std::vector<std::string>{"all"}) {
      core.release_all();
      return "released every variable";
    }
    if (verb == "release" && !args.empty()) {
      for (const watched_variable& w : resolve_watch(core.variables(), args)) core.release(w.row->index);
      return "released " + shown;
    }
    if (verb == "watch" && !args.empty()) {
      // Names are resolved before anything changes, so a throw here leaves the watch list as it
      // was. The new rows are selected in the core before the loop moves the entries out.
      std::vector<watched_variable> more = resolve_watch(core.variables(), args);
      core.select(rows_of(more));
      for (watched_variable& w : more) watched.push_back(std::move(w));
      return "watching " + shown;
    }
    return fmt::format("not a command: {} ({})", line, live_commands);
  }
};

int run_plc(const run_settings& settings) {
  plc_lifecycle plc(settings.plc, settings.services);
  host_core& core = plc.core();
  // The initial watch list is resolved and selected before start, so a name that cannot be
  // resolved ends the command with the PLC not yet started.
  run_session session{core, resolve_watch(core.variables(), settings.plc.watch)};
  core.select(rows_of(session.watched));
  // Subscribed before start, so messages logged while the PLC starts wait in the queue for the
  // first pass of the loop.
  auto logs = core.subscribe_logs();
  plc.start();

  std::string title = "plc-host run  " + std::filesystem::path(core.library().path()).filename().string();
  // Made only after start, so the lines start prints and any error it throws do not fall into a
  // screen being redrawn in place.
  std::unique_ptr<run_view> view = make_live_view(title);
  bool live = view != nullptr;
  if (!live) view = make_plain_view();
  core.reports_to_log(live);
  // Taken after start, so the time spent preparing does not count towards --for.
  auto started = std::chrono::steady_clock::now();
  std::optional<double> duration_s;
  if (plc.duration_ns()) duration_s = static_cast<double>(*plc.duration_ns()) / 1e9;
  double elapsed_s = 0;
  for (;;) {
    elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    while (auto event = logs->try_next()) view->log(*event);
    // view_frame only refers to this map and to the watch list, so a view must not keep a frame
    // after show returns.
    std::map<uint32_t, std::string> forced = core.forced();
    view->show({core.latest_trace(), session.watched, forced, core.cycle_stats(), core.retain_status(), elapsed_s,
                duration_s});
    // Takes all lines typed since the last pass. A host_error from one becomes its status text, so
    // a mistyped name does not end the run.
    while (auto line = view->command()) {
      try {
        view->status(session.execute(*line));
      } catch (const host_error& e) {
        view->status(e.what());
      }
    }
    // Tested after show, so the last state is displayed before the loop ends.
    if (session.quit || stop_requested() || (duration_s && elapsed_s >= *duration_s)) break;
    auto wait = refresh_interval;
    // Shortens the last wait to the time left. The cast drops the fraction and the 1 makes up for
    // it: with 42.2 ms left the wait is 43 ms, not 42, which would end just short of the duration.
    if (duration_s)
      wait = std::min(wait, std::chrono::milliseconds(static_cast<int64_t>((*duration_s - elapsed_s) * 1000) + 1));
    wait_for_stop(wait);
  }
  view->finish();
  core.reports_to_log(false);
  plc.stop();
  // Empties the queue of what was logged during the stop. The plain view prints it; a live view
  // has already finished and takes no more.
  while (auto event = logs->try_next())
    if (!live) view->log(*event);
  fmt::print("{}\n", stop_summary(core, elapsed_s));
  // finish may end the process without returning, so it comes after the stop and after everything
  // is printed.
  if (core.retain_saved()) return plc.finish(0);
  fmt::print(stderr, "plc-host: no retain save of this run reached the disk ({})\n", core.retain_status());
  return plc.finish(exit_retain_not_saved);
}

}  // namespace

void add_run_command(CLI::App& app, int& status) {
  auto settings = std::make_shared<run_settings>();
  CLI::App* command = app.add_subcommand("run", "start the PLC and show its variables, cycle statistics and log");
  add_plc_options(*command, settings->plc);
  add_python_init_option(*command, settings->plc.host);
  add_service_options(*command, settings->services);
  command->footer("example: plc-host run --for 10s --watch OUT_GAP TOF1.ET --force TOF1.PT=T#2s");
  command->callback([settings, &status] { status = run_plc(*settings); });
}
