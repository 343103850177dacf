/*
 * Carries the optional services through a run: the constructor makes and prepares them in list
 * order, start follows the same order, and stop takes them down from the back.
 */
#include "run_services.h"

#include "systemd_service.h"

running_services::running_services(const service_list& factories, host_core& core) {
  try {
    for (const service_factory& make : factories) {
      std::unique_ptr<host_service> service = make();  // null: its options were not given
      if (!service) continue;
      // Stored before prepare, so a service whose prepare throws is stopped too.
      services_.push_back(std::move(service));
      services_.back()->prepare(core);
    }
  } catch (...) {
    // A constructor that throws gets no destructor call, so the cleanup happens here.
    stop();
    throw;
  }
}

void running_services::start(host_core& core) {
  for (std::unique_ptr<host_service>& service : services_) service->start(core);
}

void running_services::stop() {
  while (!services_.empty()) {
    services_.back()->stop();
    // Emptying the list makes a second stop, such as the destructor's, do nothing.
    services_.pop_back();
  }
}

void add_systemd_service(service_list& services) {
  services.push_back([]() -> std::unique_ptr<host_service> {
    // Read when the factory runs, not when it is added.
    std::optional<systemd_settings> settings = systemd_settings_from_environment();
    return settings ? make_systemd_service(*settings) : nullptr;
  });
}
