// The PLC and its services through one run of `plc-host run` or `serve`:
// the core is made first, so the command can select and subscribe; start
// then applies the forces and takes whatever can fail on the user's input
// (the Python init file, the services' ports) before the PLC starts, so
// that such a failure leaves the retain files as they were; stop ends the
// services, then the PLC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command_options.h"
#include "host_core.h"
#include "run_services.h"

class plc_lifecycle {
 public:
  // Reads --for and makes the core; nothing starts. Throws host_error.
  plc_lifecycle(const plc_options& options, const service_list& services);

  host_core& core() { return core_; }
  // --for; nullopt: until stopped.
  std::optional<int64_t> duration_ns() const { return duration_ns_; }

  // Forces, stop signals, the core prepared, the services made and
  // prepared, the PLC started, then the services. Throws host_error.
  void start();
  // Harmless twice.
  void stop();
  // After stop, the command's exit status. When Python code outlasted the
  // stop, the process ends here with that status (output flushed): the
  // interpreter's end would wait for it, an unload pull code from under it.
  int finish(int status);

 private:
  const std::vector<std::string> forces_;
  const service_list& factories_;
  const std::optional<int64_t> duration_ns_;
  host_core core_;
  std::optional<running_services> services_;
};
