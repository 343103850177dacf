#include "plc_lifecycle.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "python_server.h"
#include "stop_signal.h"

namespace {

// A Ctrl-C during the Python init file stops the start.
host_options stoppable(host_options options) {
  options.stop_requested = stop_requested;
  return options;
}

}  // namespace

plc_lifecycle::plc_lifecycle(const plc_options& options, const service_list& services)
    : forces_(options.force),
      factories_(services),
      duration_ns_(run_duration_ns(options.duration)),
      core_(stoppable(options.host)) {}

void plc_lifecycle::start() {
  apply_forces(core_, forces_);
  install_stop_signals();
  core_.prepare();
  report_missing_python(core_);
  install_stop_signals();  // again: the init file may have changed them
  services_.emplace(factories_, core_);
  core_.start();
  services_->start(core_);  // their lines first: a script may read the web view's URL from the first line
  if (std::string restored = core_.retain_restored(); !restored.empty()) fmt::print("{}\n", restored);
  std::fflush(stdout);
}

void plc_lifecycle::stop() {
  if (services_) services_->stop();
  core_.stop();
}

int plc_lifecycle::finish(int status) {
  if (!core_.python_left_running()) return status;
  fmt::print(stderr, "plc-host: Python code still ran {} s after the stop; ended without waiting for it\n",
             python_server::stop_bound.count());
  std::fflush(nullptr);
  std::_Exit(status);
}
