#include "http_service.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>

#include "host_core.h"
#include "host_error.h"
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
    if (settings_.https && server.tls.empty()) server.tls = self_signed_certificate(core.state_dir(), server.address);
    if (server.tls.empty() && !is_loopback_address(server.address)) {
      if (!settings_.insecure_http)
        throw setting_error("http.address", server.address,
                            https_available ? "plain HTTP off the loopback sends the token in clear; use --https, or "
                                              "--http-tls-cert and --http-tls-key, or accept it with --insecure-http"
                                            : "plain HTTP off the loopback sends the token in clear (and this build "
                                              "has no HTTPS); accept it with --insecure-http");
    }
    fingerprint_ = server.tls.empty() ? "" : certificate_fingerprint(server.tls.cert);
    server.tokens = load_tokens(settings_.token_file, core.state_dir());
    generated_token_ = server.tokens.generated ? server.tokens.write_token : "";
    server_ = std::make_unique<http_server>(core, std::move(server));
  }
  void start(host_core& core) override {
    if (!is_loopback_address(settings_.server.address))
      fmt::print(stderr, "plc-host: warning: the web view and its API on {} are open to the network, protected by {}\n",
                 server_->url(),
                 fingerprint_.empty() ? "the token alone over plain HTTP (--insecure-http: the token and the values "
                                        "cross the network readable)"
                                      : "the token over HTTPS");
    std::string token_path = (std::filesystem::path(core.state_dir()) / token_file_name).string();
    std::string line = "web view: " + server_->url();
    if (!fingerprint_.empty()) line += " sha256: " + fingerprint_;
    // Output that is no terminal is kept (a file, the journal under a
    // service manager): the secret stays in its private file there.
    if (!generated_token_.empty() && host_os::stdout_is_terminal())
      line += fmt::format(" token: {} (also in {})", generated_token_, token_path);
    else if (!generated_token_.empty())
      line += " token in " + token_path;
    fmt::print("{}\n", line);
    std::fflush(stdout);
  }
  void stop() override {
    if (server_) server_->stop();
  }

 private:
  http_service_settings settings_;
  std::string fingerprint_;      // of the certificate, when serving HTTPS
  std::string generated_token_;  // empty unless this run made the token; printed once
  std::unique_ptr<http_server> server_;
};

}  // namespace

std::unique_ptr<host_service> make_http_service(const http_service_settings& settings) {
  return std::make_unique<http_service>(settings);
}
