/*
 * Runs the Modbus TCP server through the steps of a host service, creating and binding it in
 * prepare, accepting clients in start and announcing there what is served.
 */
#include "modbus_service.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>

#include "modbus_server.h"

namespace {

class modbus_service : public host_service {
 public:
  explicit modbus_service(const modbus_settings& settings) : settings_(settings) {}

  // Must precede start, which uses the server made here. Unknown writable names and a failed bind
  // throw from here.
  void prepare(host_core& core) override {
    server_ = std::make_unique<modbus_server>(core, settings_);
    server_->listen();
  }
  void start(host_core&) override {
    server_->start();
    if (!is_loopback_address(settings_.address))
      fmt::print(stderr,
                 "plc-host: warning: Modbus TCP on {}:{} is open to the network with no authentication: any client "
                 "may read every mapped variable{}\n",
                 settings_.address, server_->port(),
                 settings_.writable.empty() ? "" : fmt::format(" and write {}", fmt::join(settings_.writable, " ")));
    // Printed only once the server has started, with the port the listener actually got.
    fmt::print("Modbus TCP on {}:{}: {} variables, word order {}, writes {}\n", settings_.address, server_->port(),
               server_->map().mapped_rows().size(), word_order_name(settings_.order), writes_text(settings_.writable));
    std::fflush(stdout);
  }
  void stop() override {
    // Null when prepare never ran or its constructor threw.
    if (server_) server_->stop();
  }

 private:
  modbus_settings settings_;
  std::unique_ptr<modbus_server> server_;
};

}  // namespace

std::unique_ptr<host_service> make_modbus_service(const modbus_settings& settings) {
  return std::make_unique<modbus_service>(settings);
}
