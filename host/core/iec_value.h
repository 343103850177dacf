// IEC 61131-3 elementary types as the debugger lays them out, and their
// values as text: the literal form a user reads and types (TRUE, 16#FFFF,
// T#1m30s, 'text') and the plain form a spreadsheet reads (1, 65535, 90.0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "iec_type_codes.def"

// Valued as the debugger's base type index (type code mod 20).
#define IEC_TYPE_ENUMERATOR(name, c_type, base, size) name = base,
enum class iec_type : uint8_t { IEC_BASE_TYPES(IEC_TYPE_ENUMERATOR) };
#undef IEC_TYPE_ENUMERATOR

// The type named in the variable listing; nullopt for an unknown name.
std::optional<iec_type> iec_type_from_name(std::string_view name);
const char* iec_type_name(iec_type type);
// Bytes of a value in memory (a STRING: its length byte and 126 characters).
size_t iec_type_size(iec_type type);
// Bytes the value takes in a trace (a STRING: its length byte and the
// characters in use), read from the value's first byte.
size_t iec_trace_size(iec_type type, const uint8_t* value);

// The value as an IEC literal: TRUE, -5, 16#FFFF, T#1m30s, 1.5, 'text'.
std::string format_literal(iec_type type, const uint8_t* value);
// A duration in nanoseconds as a TIME literal.
std::string format_duration(int64_t ns);
// The value as a plain number for CSV: BOOL 0/1, integers in decimal, TIME
// and dates in seconds, REAL as is; a STRING quoted with doubled quotes.
std::string format_plain(iec_type type, const uint8_t* value);
// The value as a number, for plots and comparisons (TIME in seconds); a
// STRING has none.
std::optional<double> numeric_value(iec_type type, const uint8_t* value);

// A duration such as 9s, 1m30s, 250ms, 1.5s (T# optional; a bare number is
// seconds) in nanoseconds; nullopt when malformed.
std::optional<int64_t> parse_duration_ns(std::string_view text);

// Parses `text` as a value of `type` into its memory form (iec_type_size
// bytes). Throws a usage error naming `name` and the expected form when the
// text is malformed or out of range for the type.
std::string parse_literal(iec_type type, std::string_view text, std::string_view name);
