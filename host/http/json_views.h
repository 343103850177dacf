// The API's JSON: the listing, values, statistics and log messages.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "host_core.h"
#include "trace_history.h"

using json = nlohmann::json;

json variables_json(const variable_table& table);
// One value: formatted as a literal and raw (a number, or a STRING's text),
// with the forced mark; null values when the trace lacks the row.
json value_json(const named_variable& v, const plc_trace* trace, const std::map<uint32_t, std::string>& forced);
// One stream event's data: tick, time, the values by name (literal form)
// and as numbers for plots (raw; null for a STRING).
json trace_event_json(const plc_trace& trace, const std::vector<named_variable>& names);
json stats_json(const PLC_CycleStats& s);
json log_json(const log_event& e);
json forced_json(const host_core& core);
// Text as valid UTF-8: each byte that is not part of a valid sequence as \xNN.
std::string utf8_escaped(std::string_view text);
