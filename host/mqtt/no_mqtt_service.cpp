/*
 * Refuses --mqtt with a usage error instead of creating a service.
 */
#include "host_error.h"
#include "mqtt_service.h"

std::unique_ptr<host_service> make_mqtt_service(const mqtt_settings&, host_core&) {
  throw usage_error("--mqtt: this build has no MQTT client (libmosquitto is not available for Windows)");
}
