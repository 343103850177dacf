/*
 * Runs the OPC UA server as one of the host's services and carries out two commands that need no
 * server, showing its setup and adding a user. The service goes through prepare, which makes the
 * server and takes the port, then start, which uses that server, then stop.
 */
#include "opcua_service.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "host_core.h"
#include "opcua_security.h"
#include "opcua_server.h"

namespace {

// Keeps its own copy of the settings but only a reference to the core, which must outlive it.
class opcua_service : public host_service {
 public:
  opcua_service(const opcua_settings& settings, host_core& core) : settings_(settings), core_(core) {}

  void prepare(host_core&) override {
    server_ = std::make_unique<opcua_server>(core_, settings_);
    // Throws when the port cannot be had, so this shows before start. With port 0 the real port is
    // known from here on.
    server_->listen();
  }
  void start(host_core&) override {
    // Announced once a trace holds the served rows, so that a client's first
    // read after the line finds values, as the Modbus server does.
    core_.wait_shown(std::chrono::seconds(3));
    server_->start();
    // Goes by the address, not by remote_rules: a loopback address put under the remote rules is
    // not open to the network.
    if (!is_loopback_address(settings_.address))
      fmt::print(stderr,
                 "plc-host: warning: OPC UA on {} is open to the network, protected by SignAndEncrypt and the users "
                 "of {}\n",
                 server_->endpoint_url(), settings_.users_file);
    fmt::print("OPC UA on {}: {}, writes {}\n", server_->endpoint_url(),
               remote_rules(settings_) ? "SignAndEncrypt, users only" : "None and anonymous read allowed",
               writes_text(settings_.writable));
    // Into a pipe or file, standard output is buffered; without the flush a waiting reader might
    // not see the line.
    std::fflush(stdout);
  }
  void stop() override {
    // Null when prepare has not made the server.
    if (server_) server_->stop();
  }

 private:
  opcua_settings settings_;
  host_core& core_;
  std::unique_ptr<opcua_server> server_;
};

}  // namespace

std::unique_ptr<host_service> make_opcua_service(const opcua_settings& settings, host_core& core) {
  if (settings.accept_any_certificate)
    fmt::print(stderr,
               "plc-host: warning: --opcua-accept-any-certificate trusts every client certificate; for tests "
               "only\n");
  if (settings.remote_rules)
    fmt::print(stderr, "plc-host: warning: --opcua-remote-rules serves {} as if it were not loopback; for tests only\n",
               settings.address);
  return std::make_unique<opcua_service>(settings, core);
}

std::string opcua_info(const opcua_settings& settings, const std::string& state_dir) {
  opcua_paths paths(state_dir);
  // Makes and stores the pair if there is none yet. The URI must equal application_uri in
  // opcua_server.cpp, since whichever runs first writes it into the certificate.
  opcua_identity identity = opcua_identity::load_or_make(paths, "urn:plc-host:PLC_Quelvarinto");
  std::string out = fmt::format("endpoint: opc.tcp://{}:{}\n", settings.address, settings.port);
  for (const std::string& policy : offered_policies(settings)) out += fmt::format("policy: {}\n", policy);
  out += fmt::format("certificate: {} (SHA-256 {})\n", paths.certificate, identity.fingerprint());
  out += fmt::format("trusted client certificates: {} (refused ones land in {})\n", paths.trusted, paths.rejected);
  return out;
}

// Rewrites the users file from the loaded users. A running server read its users in listen, so it
// takes up the change only when started anew.
void opcua_add_user(const std::string& users_file, const std::string& name, bool may_write,
                    const std::string& password) {
  opcua_users users = opcua_users::load(users_file, true);
  users.set(name, may_write ? opcua_role::write : opcua_role::read, password);
  users.save(users_file);
}
