// The MQTT client as a service of `plc-host run` and `serve` (--mqtt ...).
#pragma once

#include <memory>

#include "host_core.h"
#include "host_service.h"
#include "mqtt_settings.h"

std::unique_ptr<host_service> make_mqtt_service(const mqtt_settings& settings, host_core& core);
