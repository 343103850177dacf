// Values between the PLC's memory form and the typed values of MQTT
// payloads, both ways, for every format; and the wall clock they carry.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "variable_table.h"

using typed_value = std::variant<bool, int64_t, uint64_t, double, std::string>;

// BOOL a bool; integers exact; REAL and LREAL a double; TIME, DATE, TOD and
// DT a double in units of `time_unit_ns` (DATE and DT from the Unix epoch);
// STRING its text.
typed_value typed_from(iec_type type, const uint8_t* value, int64_t time_unit_ns);

// A client's value in the memory form of the row's type: a number for a
// number (or a time in `time_unit_ns` units), a bool for a BOOL, text for a
// STRING, and for any other type an IEC literal in text. Throws a usage
// error naming the variable when the value does not fit its type.
std::string memory_from(const plc_variable& row, const typed_value& value, int64_t time_unit_ns);

// The wall clock in ms since the Unix epoch, UTC.
int64_t wall_ms();
