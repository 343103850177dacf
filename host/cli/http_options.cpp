// The web view's options of run and serve.
#include <filesystem>

#include "command_options.h"
#include "host_error.h"
#include "http_settings.h"
#include "service_options.h"

namespace {

// Adds the web view's flags to a command, storing their values in http_arguments and refusing
// wrong ones during parsing. The caller's http_arguments must outlive the parsing, since the
// options write into it by reference.
std::string absolute_path(const std::string& path) { return std::filesystem::absolute(path).string(); }

}  // namespace

void add_http_options(CLI::App& command, http_arguments& arguments) {
  command
      .add_option("--http", arguments.address, "serve the web view on [ADDRESS:]PORT (address 127.0.0.1 unless given)")
      ->check([](const std::string& text) {
        // A check answers with an empty string for good input and with the message otherwise, so
        // the exception is turned into text here.
        try {
          parse_listen_address(text);
          return std::string();
        } catch (const setting_error& e) {
          return flagged_message(e);
        }
      });
  // Absolute at once: the PLC's start changes the working directory.
  command
      .add_option("--token-file", arguments.token_file,
                  "the API's tokens: one token, or lines read:TOKEN and write:TOKEN")
      ->check(CLI::ExistingFile)
      ->transform(absolute_path);
  auto* cert = command.add_option("--http-tls-cert", arguments.tls_cert, "serve HTTPS with this PEM certificate")
                   ->check(CLI::ExistingFile)
                   ->transform(absolute_path);
  auto* key = command.add_option("--http-tls-key", arguments.tls_key, "the PEM private key of --http-tls-cert")
                  ->check(CLI::ExistingFile)
                  ->transform(absolute_path);
  // Each needs the other, so a certificate without its key, or a key alone, is refused. Because
  // the key needs the certificate, --https, which excludes the certificate, rules out both.
  cert->needs(key);
  key->needs(cert);
  command
      .add_flag("--https", arguments.https,
                "serve HTTPS with a self-signed certificate made in the state folder on first start")
      ->excludes(cert);
  command.add_flag("--insecure-http", arguments.insecure_http,
                   "allow plain HTTP on an address other than the loopback (the token travels in clear)");
}
