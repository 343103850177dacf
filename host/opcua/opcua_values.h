// PLC values as OPC UA values and back. A value's PLC form is its memory
// form, as a trace holds it and as a force takes it (iec_value.h).
//
// TIME is served as Duration (a Double in milliseconds): the type OPC UA
// clients know for durations, shown and trended as a number of ms; exact to
// the nanosecond for durations up to about 104 days and to well under a
// millisecond across TIME's whole range. TOD is a Duration since midnight,
// DATE and DT are DateTime. STRING is an IEC STRING of single-byte (Latin-1)
// characters, so each byte becomes one Unicode character in the UTF-8 of an
// OPC UA String, and a written String must hold at most 126 characters, all
// below U+0100.
#pragma once

#include <open62541.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "iec_value.h"

// A node of namespace 0 by its name in the library's list (OBJECTSFOLDER).
#define NS0(name) UA_NODEID_NUMERIC(0, UA_NS0ID_##name)

// The type a variable of `type` is served as: the DataType attribute's node
// and the type of the values in a Variant (Duration's values are Doubles).
UA_NodeId opcua_data_type_id(iec_type type);
const UA_DataType* opcua_value_type(iec_type type);

// Sets `out` to a copy of the value; false when out of memory.
bool opcua_value_of(iec_type type, const uint8_t* value, UA_Variant& out);
// The PLC form of a written value: Good, or BadTypeMismatch for another type
// or an array, BadOutOfRange for a value the PLC's type cannot hold.
UA_StatusCode opcua_plc_form(iec_type type, const UA_Variant& in, std::string& out);

std::string latin1_to_utf8(std::string_view text);
// Nullopt for malformed UTF-8 or a character above U+00FF.
std::optional<std::string> utf8_to_latin1(std::string_view text);
