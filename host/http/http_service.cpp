#include "http_service.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>

#include "host_core.h"
#include "host_os.h"
#include "http_server.h"

namespace {

class http_service : public host_service {
 public:
  explicit http_service(http_service_settings settings) : settings_(std::move(settings)) {}

  // The server answers from here on; until the PLC runs (moments, and
  // before the URL is printed) it reports it stopped, with no values.
  void prepare(host_core& core) override {
    http_settings server = settings_.server;
    server.tokens = load_tokens(settings_.token_file, core.state_dir());
    generated_token_ = server.tokens.generated ? server.tokens.write_token : "";
    server_ = std::make_unique<http_server>(core, std::move(server));
  }
  void start(host_core& core) override {
    if (!is_loopback_address(settings_.server.address))
      fmt::print(stderr,
                 "plc-host: warning: the web view and its API on {} are open to the network, protected by the "
                 "token alone over plain HTTP (no TLS: the token and the values cross the network readable)\n",
                 server_->url());
    std::string token_path = (std::filesystem::path(core.state_dir()) / token_file_name).string();
    // Output that is no terminal is kept (a file, the journal under a
    // service manager): the secret stays in its private file there.
    if (generated_token_.empty())
      fmt::print("web view: {}\n", server_->url());
    else if (host_os::stdout_is_terminal())
      fmt::print("web view: {} token: {} (also in {})\n", server_->url(), generated_token_, token_path);
    else
      fmt::print("web view: {} token in {}\n", server_->url(), token_path);
    std::fflush(stdout);
  }
  void stop() override {
    if (server_) server_->stop();
  }

 private:
  http_service_settings settings_;
  std::string generated_token_;  // empty unless this run made the token; printed once
  std::unique_ptr<http_server> server_;
};

}  // namespace

std::unique_ptr<host_service> make_http_service(const http_service_settings& settings) {
  return std::make_unique<http_service>(settings);
}
