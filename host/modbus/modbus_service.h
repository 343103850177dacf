// The Modbus TCP server as a service beside the PLC: bound before the PLC
// starts, serving once it runs; what it serves is printed then.
#pragma once

#include <memory>

#include "host_service.h"
#include "modbus_settings.h"

// Throws a usage error where this build has no Modbus server.
std::unique_ptr<host_service> make_modbus_service(const modbus_settings& settings);
