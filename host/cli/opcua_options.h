// --opcua's argument, shared by the options of run|serve and opcua-info.
#pragma once

#include <string>

#include "opcua_settings.h"

// Sets the address and port from [ADDR:]PORT or ADDR. Throws a usage error.
void parse_opcua_endpoint(const std::string& endpoint, opcua_settings& settings);
