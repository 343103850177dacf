// The services run and serve start beside the PLC. Each service's options
// add a factory to the command's list (service_options.h); a factory returns
// null when its service was not asked for.
//
// running_services holds the services asked for through a run: made and
// prepared before the PLC starts, started once it runs, stopped in reverse.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "host_service.h"

using service_factory = std::function<std::unique_ptr<host_service>()>;
using service_list = std::vector<service_factory>;

// The systemd notifier, when a service manager started plc-host and waits
// for it to be ready.
void add_systemd_service(service_list& services);

class running_services {
 public:
  // Makes and prepares each service asked for; the PLC does not run yet.
  // Throws host_error, the services made so far stopped again.
  running_services(const service_list& factories, host_core& core);
  ~running_services() { stop(); }
  running_services(const running_services&) = delete;
  running_services& operator=(const running_services&) = delete;

  // The PLC runs: starts each in turn. Throws host_error.
  void start(host_core& core);
  void stop();

 private:
  std::vector<std::unique_ptr<host_service>> services_;
};
