// The Windows build has no web view: its options and commands exist, so
// the user learns that with one clear line.
#include "commands.h"
#include "host_error.h"
#include "run_services.h"

namespace {

constexpr const char* unavailable = "the web view is not part of the Windows build (use the Linux host)";

}  // namespace

void add_http_options(CLI::App& command, service_list& services, const std::string& default_address) {
  auto address = std::make_shared<std::string>(default_address);
  command.add_option("--http", *address, "not available in the Windows build");
  command.add_option("--token-file")->description("not available in the Windows build");
  services.push_back([address]() -> std::unique_ptr<host_service> {
    if (address->empty()) return nullptr;
    throw host_error(unavailable);
  });
}

void add_serve_command(CLI::App& app, int&) {
  app.add_subcommand("serve", "not available in the Windows build")->allow_extras()->callback([] {
    throw host_error(unavailable);
  });
}

void add_ctl_command(CLI::App& app, int&) {
  app.add_subcommand("ctl", "not available in the Windows build")->allow_extras()->callback([] {
    throw host_error(unavailable);
  });
}
