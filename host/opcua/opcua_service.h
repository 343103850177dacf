// The OPC UA server as a service of `plc-host run|serve` (--opcua ...), and
// what `plc-host opcua-info` tells about it.
#pragma once

#include <memory>
#include <string>

#include "host_core.h"
#include "host_service.h"
#include "opcua_settings.h"

// Throws a usage error where this build has no OPC UA server.
std::unique_ptr<host_service> make_opcua_service(const opcua_settings& settings, host_core& core);

// The endpoint URLs, the security policies offered and the server
// certificate's SHA-256 fingerprint (made now when there is none yet), as
// lines of text. Throws host_error.
std::string opcua_info(const opcua_settings& settings, const std::string& state_dir);
// Adds or replaces a user in the users file. Throws host_error.
void opcua_add_user(const std::string& users_file, const std::string& name, bool may_write,
                    const std::string& password);
