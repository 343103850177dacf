// A service whose factory needs the host core: made in prepare, the first
// moment the core is handed over, and driven through from there.
#pragma once

#include <memory>
#include <utility>

#include "host_service.h"

class host_core;

template <class Settings, std::unique_ptr<host_service> (*make)(const Settings&, host_core&)>
class core_bound_service : public host_service {
 public:
  explicit core_bound_service(Settings settings) : settings_(std::move(settings)) {}
  void prepare(host_core& core) override {
    service_ = make(settings_, core);
    service_->prepare(core);
  }
  void start(host_core& core) override { service_->start(core); }
  void stop() override {
    if (service_) service_->stop();
  }

 private:
  Settings settings_;
  std::unique_ptr<host_service> service_;
};
