// The Modbus TCP server as a service of `plc-host run` (--modbus ...), and
// the map as the web view serves it.
#pragma once

#include <memory>
#include <string>

#include "host_service.h"
#include "modbus_settings.h"
#include "variable_table.h"

// Throws a usage error where this build has no Modbus server.
std::unique_ptr<host_service> make_modbus_service(const modbus_settings& settings);

// The register map as JSON (/api/modbus-map), in the word order of the
// server this process runs, or high-first when it runs none.
std::string modbus_map_json(const variable_table& table);
