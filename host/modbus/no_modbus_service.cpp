/*
 * Making the Modbus service throws a setting_error, whatever settings it is given.
 */
#include "host_error.h"
#include "modbus_service.h"

std::unique_ptr<host_service> make_modbus_service(const modbus_settings&) {
  throw setting_error("modbus", "", "this build has no Modbus server (libmodbus is not available for Windows)");
}
