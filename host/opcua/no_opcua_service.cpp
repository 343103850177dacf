/*
 * Stands in for the OPC UA server in a build without it: each entry point throws a usage_error
 * naming the option or command that needs the server.
 */
#include "host_error.h"
#include "opcua_service.h"

namespace {
const char* const missing = "this build has no OPC UA server (configured with PLC_OPCUA=OFF)";
}

std::unique_ptr<host_service> make_opcua_service(const opcua_settings&, host_core&) {
  throw usage_error(std::string("--opcua: ") + missing);
}

std::string opcua_info(const opcua_settings&, const std::string&) {
  throw usage_error(std::string("opcua-info: ") + missing);
}

void opcua_add_user(const std::string&, const std::string&, bool, const std::string&) {
  throw usage_error(std::string("opcua-user: ") + missing);
}
