// The MQTT client as a service of `plc-host run` and `serve` (--mqtt ...).
#pragma once

#include <memory>

#include "host_core.h"
#include "host_service.h"
#include "mqtt_settings.h"

// Throws a usage error where this build has no MQTT client.
std::unique_ptr<host_service> make_mqtt_service(const mqtt_settings& settings, host_core& core);
