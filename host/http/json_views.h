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
// GET /api/values's body: the trace's tick (null before the first trace) and
// each row formatted as a literal and raw (a number, or a STRING's text),
// with the forced mark; null values where the trace lacks the row. Written
// as text directly, as polling clients ask for it many times a second; the
// text is the one dump() makes of the same JSON (keys in order, its escapes).
std::string values_body(const plc_trace* trace, const std::vector<named_variable>& names,
                        const std::map<uint32_t, std::string>& forced);
// One stream event's data: tick, time, the values by name (literal form)
// and as numbers for plots (raw; null for a STRING).
json trace_event_json(const plc_trace& trace, const std::vector<named_variable>& names);
json stats_json(const PLC_CycleStats& s);
json log_json(const log_event& e);
json forced_json(const host_core& core);
// Text as valid UTF-8: each byte that is not part of a valid sequence as \xNN.
std::string utf8_escaped(std::string_view text);
