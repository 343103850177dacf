/*
 * Converts between the memory form of PLC values and OPC UA variants. value_type_index is the one
 * table of types: both directions and the DataType attribute draw on it, so what is served and
 * what is accepted in a write agree. Strings, durations and dates need real conversion, the latter
 * two by way of a count of nanoseconds in 64 bits, while the remaining types are copied byte for
 * byte. A write is checked for type first and for range after that.
 */
#include "opcua_values.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr int64_t ns_per_ms = 1000000;
constexpr int64_t ns_per_s = 1000000000;
// A STRING is a length byte followed by this many characters, 127 bytes altogether.
constexpr size_t string_capacity = 126;

// The index in UA_TYPES of the values of `type`.
int value_type_index(iec_type type) {
  switch (type) {
    case iec_type::REAL: return UA_TYPES_FLOAT;
    case iec_type::LREAL: return UA_TYPES_DOUBLE;
    case iec_type::SINT: return UA_TYPES_SBYTE;
    case iec_type::INT: return UA_TYPES_INT16;
    case iec_type::DINT: return UA_TYPES_INT32;
    case iec_type::LINT: return UA_TYPES_INT64;
    case iec_type::USINT:
    case iec_type::BYTE: return UA_TYPES_BYTE;
    case iec_type::UINT:
    case iec_type::WORD: return UA_TYPES_UINT16;
    case iec_type::UDINT:
    case iec_type::DWORD: return UA_TYPES_UINT32;
    case iec_type::ULINT:
    case iec_type::LWORD: return UA_TYPES_UINT64;
    case iec_type::TIME:
    case iec_type::TOD: return UA_TYPES_DOUBLE;
    case iec_type::BOOL: return UA_TYPES_BOOLEAN;
    case iec_type::STRING: return UA_TYPES_STRING;
    case iec_type::DATE:
    case iec_type::DT: return UA_TYPES_DATETIME;
  }
  // Reached only by a value outside the enumeration. With no default in the switch, compilers can
  // warn of a type left out.
  return UA_TYPES_BOOLEAN;
}

bool is_duration(iec_type type) { return type == iec_type::TIME || type == iec_type::TOD; }
bool is_date(iec_type type) { return type == iec_type::DATE || type == iec_type::DT; }

// An iec_time: signed seconds, then nanoseconds, both 32-bit.
int64_t time_ns(const uint8_t* value) {
  int32_t sec, nsec;
  std::memcpy(&sec, value, 4);
  std::memcpy(&nsec, value + 4, 4);
  return int64_t{sec} * ns_per_s + nsec;
}

// The inverse of time_ns. Division rounds toward zero, so a negative remainder borrows a second to
// keep nsec from 0 to 999999999: -1.5 s is first -1 s and -500000000 ns, then -2 s and 500000000
// ns. False when the seconds do not fit in 32 bits.
bool time_form(int64_t ns, std::string& out) {
  int64_t sec = ns / ns_per_s, nsec = ns % ns_per_s;
  if (nsec < 0) sec -= 1, nsec += ns_per_s;
  if (sec < std::numeric_limits<int32_t>::min() || sec > std::numeric_limits<int32_t>::max()) return false;
  int32_t parts[2] = {static_cast<int32_t>(sec), static_cast<int32_t>(nsec)};
  out.assign(reinterpret_cast<const char*>(parts), sizeof parts);
  return true;
}

// Milliseconds to nanoseconds, when in TIME's range.
std::optional<int64_t> duration_ns(double ms) {
  double ns = std::round(ms * ns_per_ms);
  // Turns away NaN and infinity, and stays below int64_t's limit of about 9.22e18, beyond which
  // the cast would be undefined. time_form narrows the range further.
  if (!std::isfinite(ns) || std::fabs(ns) > 9.2e18) return std::nullopt;
  return static_cast<int64_t>(ns);
}

constexpr int64_t unix_epoch = UA_DATETIME_UNIX_EPOCH;  // in UA_DateTime's 100 ns units since 1601

// The value of a scalar Variant already checked to hold a T.
template <typename T>
T scalar_of(const UA_Variant& in) {
  T out;
  std::memcpy(&out, in.data, sizeof out);
  return out;
}

}  // namespace

UA_NodeId opcua_data_type_id(iec_type type) {
  // Duration is a subtype of Double with a node of its own, so the attribute names it although the
  // values are of the Double type.
  if (is_duration(type)) return NS0(DURATION);
  return UA_TYPES[value_type_index(type)].typeId;
}

const UA_DataType* opcua_value_type(iec_type type) { return &UA_TYPES[value_type_index(type)]; }

bool opcua_value_of(iec_type type, const uint8_t* value, UA_Variant& out) {
  const UA_DataType* ua_type = opcua_value_type(type);
  if (type == iec_type::STRING) {
    // The length byte can say up to 255, so it is capped to keep the read within the value.
    std::string text = latin1_to_utf8(
        std::string_view(reinterpret_cast<const char*>(value) + 1, std::min<size_t>(value[0], string_capacity)));
    UA_String s{text.size(), reinterpret_cast<UA_Byte*>(text.data())};
    return UA_Variant_setScalarCopy(&out, &s, ua_type) == UA_STATUSCODE_GOOD;
  }
  if (is_duration(type)) {
    // For example, 1500000 ns becomes 1.5 ms.
    double ms = static_cast<double>(time_ns(value)) / ns_per_ms;
    return UA_Variant_setScalarCopy(&out, &ms, ua_type) == UA_STATUSCODE_GOOD;
  }
  if (is_date(type)) {
    // DateTime counts steps of 100 ns, so finer digits are dropped: one second after 1970 is
    // unix_epoch + 10000000.
    UA_DateTime t = time_ns(value) / 100 + unix_epoch;
    return UA_Variant_setScalarCopy(&out, &t, ua_type) == UA_STATUSCODE_GOOD;
  }
  // The other types lie in memory as their OPC UA values do (little-endian,
  // BOOL 0/1), but a trace packs them at any offset: copied out aligned first.
  alignas(8) unsigned char aligned[8];
  std::memcpy(aligned, value, ua_type->memSize);
  return UA_Variant_setScalarCopy(&out, aligned, ua_type) == UA_STATUSCODE_GOOD;
}

UA_StatusCode opcua_plc_form(iec_type type, const UA_Variant& in, std::string& out) {
  // Types are compared by their address in UA_TYPES and nothing is converted: an Int32 written to
  // an INT is a mismatch even if its value would fit.
  if (!UA_Variant_isScalar(&in) || in.type != opcua_value_type(type)) return UA_STATUSCODE_BADTYPEMISMATCH;
  switch (type) {
    case iec_type::STRING: {
      const UA_String& s = *static_cast<const UA_String*>(in.data);
      std::optional<std::string> text =
          utf8_to_latin1(std::string_view(reinterpret_cast<const char*>(s.data), s.length));
      if (!text || text->size() > string_capacity) return UA_STATUSCODE_BADOUTOFRANGE;
      // The form has a fixed size whatever the text: "AB" gives the byte 2, the two characters and
      // 124 zero bytes.
      out.assign(1 + string_capacity, '\0');
      out[0] = static_cast<char>(text->size());
      out.replace(1, text->size(), *text);
      return UA_STATUSCODE_GOOD;
    }
    case iec_type::TIME:
    case iec_type::TOD: {
      std::optional<int64_t> ns = duration_ns(scalar_of<double>(in));
      // A time of day ends before midnight: 86399999 ms is taken, 86400000 ms is not. The test
      // follows the rounding to whole nanoseconds.
      if (!ns || (type == iec_type::TOD && (*ns < 0 || *ns >= 86400 * ns_per_s))) return UA_STATUSCODE_BADOUTOFRANGE;
      return time_form(*ns, out) ? UA_STATUSCODE_GOOD : UA_STATUSCODE_BADOUTOFRANGE;
    }
    case iec_type::DATE:
    case iec_type::DT: {
      int64_t since_epoch, ns;
      // A DateTime reaches much further than nanoseconds in 64 bits: the year 9999 would need
      // about 2.5e20, so both steps are checked for overflow.
      if (__builtin_sub_overflow(scalar_of<UA_DateTime>(in), unix_epoch, &since_epoch) ||
          __builtin_mul_overflow(since_epoch, int64_t{100}, &ns))
        return UA_STATUSCODE_BADOUTOFRANGE;
      // A DATE must fall on midnight UTC. Noon leaves a remainder of 43200 s and is refused rather
      // than cut to the day.
      if (type == iec_type::DATE && ns % (86400 * ns_per_s) != 0) return UA_STATUSCODE_BADOUTOFRANGE;
      return time_form(ns, out) ? UA_STATUSCODE_GOOD : UA_STATUSCODE_BADOUTOFRANGE;
    }
    case iec_type::BOOL: out.assign(1, scalar_of<UA_Boolean>(in) ? 1 : 0); return UA_STATUSCODE_GOOD;
    default: out.assign(static_cast<const char*>(in.data), in.type->memSize); return UA_STATUSCODE_GOOD;
  }
}

std::string latin1_to_utf8(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // The top two bits go into the lead byte and the lower six into the next: 0xE9 becomes C3
      // A9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::optional<std::string> utf8_to_latin1(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    // Only the two-byte forms of U+0080 to U+00FF (lead bytes C2, C3) have a Latin-1 character.
    if ((c != 0xC2 && c != 0xC3) || i + 1 >= text.size()) return std::nullopt;
    unsigned char next = static_cast<unsigned char>(text[++i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    // Puts the bits together again: C3 A9 gives 3 << 6 | 0x29 = 0xE9.
    out += static_cast<char>(((c & 0x1F) << 6) | (next & 0x3F));
  }
  return out;
}
