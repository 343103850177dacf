// The web view as a service of `plc-host run` and `serve`: --http and
// --token-file, the server bound before the PLC starts, the URL (and a
// token made at start) printed once on standard output once the PLC runs.
#include "run_services.h"

#include <fmt/format.h>

#include <filesystem>

#include "host_core.h"
#include "host_error.h"
#include "http_server.h"

namespace {

struct http_options {
  std::string address, token_file;
};

class http_service : public host_service {
 public:
  explicit http_service(http_options options) : options_(std::move(options)) {}

  // The server answers from here on; until the PLC runs (moments, and
  // before the URL is printed) it reports it stopped, with no values.
  void prepare(host_core& core) override {
    http_settings settings = parse_listen_address(options_.address);
    settings.tokens = load_tokens(options_.token_file, core.state_dir());
    generated_token_ = settings.tokens.generated ? settings.tokens.write_token : "";
    server_ = std::make_unique<http_server>(core, settings);
  }
  void start(host_core& core) override {
    if (!generated_token_.empty())
      fmt::print("web view: {} token: {} (also in {})\n", server_->url(), generated_token_,
                 (std::filesystem::path(core.state_dir()) / token_file_name).string());
    else
      fmt::print("web view: {}\n", server_->url());
    std::fflush(stdout);
  }
  void stop() override {
    if (server_) server_->stop();
  }

 private:
  http_options options_;
  std::string generated_token_;  // empty unless this run made the token; printed once
  std::unique_ptr<http_server> server_;
};

}  // namespace

void add_http_options(CLI::App& command, service_list& services, const std::string& default_address) {
  auto options = std::make_shared<http_options>();
  options->address = default_address;
  command
      .add_option("--http", options->address, "serve the web view on [ADDRESS:]PORT (address 127.0.0.1 unless given)")
      ->check([](const std::string& text) {
        try {
          parse_listen_address(text);
          return std::string();
        } catch (const host_error& e) {
          return std::string(e.what());
        }
      });
  // Absolute at once: the PLC's start changes the working directory.
  command
      .add_option("--token-file", options->token_file, "the API's tokens: one token, or lines read:TOKEN and write:TOKEN")
      ->check(CLI::ExistingFile)
      ->transform([](const std::string& path) { return std::filesystem::absolute(path).string(); });
  services.push_back([options]() -> std::unique_ptr<host_service> {
    if (options->address.empty()) return nullptr;
    return std::make_unique<http_service>(*options);
  });
}
