// The JSON layout under a prefix:
//   <prefix>/status          retained: online with the library, PLC_ID and
//                            start time; offline as the will
//   <prefix>/value/<path>    retained, per variable: value, text, tick,
//                            time, forced
//   <prefix>/stats           every second: the cycle statistics
//   <prefix>/log/<level>     each message of the PLC's log
//   <prefix>/dropped         how many messages a broker outage cost
//   <prefix>/error           the answer to a refused write
//   <prefix>/set/<path>      writes: a literal, a JSON value, {"value": V}
//                            or {"release": true}
// A path is the variable's with / for each dot.
#pragma once

#include <memory>

#include "mqtt_format.h"
#include "variable_table.h"

struct plc_identity {
  std::string library, plc_id;
  int64_t started_ms;  // Unix epoch, UTC
};

std::unique_ptr<mqtt_format> make_json_format(const variable_table& table, std::string prefix, plc_identity identity);

// Time since the Unix epoch as ISO 8601 UTC with milliseconds.
std::string iso_time(int64_t ms);
