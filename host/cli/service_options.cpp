/*
 * Registers the service options on a command and queues factories that are called later to build
 * the services. The argument structs are shared between the parser, which fills them, and the
 * factories, which read them, so a factory must run only after parsing. The web view's factory
 * also holds the Modbus arguments, so its map route reports the word order the Modbus options
 * chose.
 */
#include "service_options.h"

#include <memory>

#include "host_core.h"
#include "http_service.h"
#include "modbus_service.h"
#include "opcua_cli.h"

namespace {

// The map as the Modbus server serves it (high-first when none runs).
http_route modbus_map_route(const std::shared_ptr<const modbus_arguments>& modbus) {
  return [modbus](host_core& core, const http_query&) {
    return http_reply{modbus_map(core.variables(), *word_order_from_name(modbus->order)).json()};
  };
}

}  // namespace

void add_service_options(CLI::App& command, service_list& services, const std::string& default_http_address) {
  auto modbus = std::make_shared<modbus_arguments>();
  add_modbus_options(command, *modbus);
  auto http = std::make_shared<http_arguments>();
  http->address = default_http_address;
  add_http_options(command, *http);

  // An empty endpoint yields a null pointer, which stands for a service that was not asked for.
  services.push_back([modbus]() -> std::unique_ptr<host_service> {
    if (modbus->endpoint.empty()) return nullptr;
    return make_modbus_service(modbus_settings_from(*modbus));
  });
  add_mqtt_options(command, services);
  add_opcua_options(command, services);
  services.push_back([http, modbus]() -> std::unique_ptr<host_service> {
    if (http->address.empty()) return nullptr;
    http_service_settings settings{parse_listen_address(http->address), http->token_file, http->https,
                                   http->insecure_http};
    settings.server.tls = {http->tls_cert, http->tls_key};
    settings.server.routes.emplace_back("/api/modbus-map", modbus_map_route(modbus));
    return make_http_service(settings);
  });
}
