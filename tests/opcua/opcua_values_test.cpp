// PLC values as OPC UA values and back, at the types' edges.
#include "opcua_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "iec_value.h"

namespace {

// Owns the contents of a UA_Variant for one scope. Initialising first makes the clear harmless
// when a conversion never filled it. Do not copy one: both copies would point to the same data and
// both would clear it.
struct variant {
  UA_Variant v;
  variant() { UA_Variant_init(&v); }
  ~variant() { UA_Variant_clear(&v); }
};

// The PLC form of a literal, as a force takes it.
std::string plc(iec_type type, const char* literal) { return parse_literal(type, literal, "test"); }

// Works by length because a UA_String has no terminating zero. The cast is unchecked, so the
// variant must hold a scalar string.
std::string utf8_of(const UA_Variant& v) {
  const auto* s = static_cast<const UA_String*>(v.data);
  return {reinterpret_cast<const char*>(s->data), s->length};
}

// Goes from literal to PLC bytes to OPC UA value and back to PLC bytes. The LINT value is one past
// 2^53 in magnitude, which a double cannot hold, so a detour through floating point would change
// it.
TEST(OpcuaValues, EveryTypeGoesThereAndBackUnchanged) {
  struct row {
    iec_type type;
    const char* literal;
    int ua_type;
  } rows[] = {
      {iec_type::BOOL, "TRUE", UA_TYPES_BOOLEAN},
      {iec_type::SINT, "-128", UA_TYPES_SBYTE},
      {iec_type::INT, "-32768", UA_TYPES_INT16},
      {iec_type::DINT, "-2147483648", UA_TYPES_INT32},
      {iec_type::LINT, "-9007199254740993", UA_TYPES_INT64},
      {iec_type::USINT, "255", UA_TYPES_BYTE},
      {iec_type::UINT, "65535", UA_TYPES_UINT16},
      {iec_type::UDINT, "4294967295", UA_TYPES_UINT32},
      {iec_type::ULINT, "18446744073709551615", UA_TYPES_UINT64},
      {iec_type::BYTE, "16#A5", UA_TYPES_BYTE},
      {iec_type::WORD, "16#FFFF", UA_TYPES_UINT16},
      {iec_type::DWORD, "16#DEADBEEF", UA_TYPES_UINT32},
      {iec_type::LWORD, "16#0123456789ABCDEF", UA_TYPES_UINT64},
      {iec_type::REAL, "-0.0015", UA_TYPES_FLOAT},
      {iec_type::LREAL, "6.02214076e23", UA_TYPES_DOUBLE},
      {iec_type::TIME, "T#1m30s250ms", UA_TYPES_DOUBLE},
      {iec_type::TIME, "T#-1.5s", UA_TYPES_DOUBLE},
      {iec_type::TIME, "T#0s", UA_TYPES_DOUBLE},
      {iec_type::STRING, "''", UA_TYPES_STRING},
      {iec_type::STRING, "'text'", UA_TYPES_STRING},
      {iec_type::DATE, "D#2024-01-31", UA_TYPES_DATETIME},
      {iec_type::TOD, "TOD#12:30:00.5", UA_TYPES_DOUBLE},
      {iec_type::DT, "DT#2024-01-31-12:30:00", UA_TYPES_DATETIME},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.literal);
    std::string memory = plc(r.type, r.literal);
    // A trace packs values at any offset: an odd one here.
    std::string traced = " " + memory;
    variant v;
    ASSERT_TRUE(opcua_value_of(r.type, reinterpret_cast<const uint8_t*>(traced.data() + 1), v.v));
    // Comparing descriptor addresses is enough, since each built-in type has one entry in
    // UA_TYPES.
    EXPECT_EQ(v.v.type, &UA_TYPES[r.ua_type]);
    std::string back;
    ASSERT_EQ(opcua_plc_form(r.type, v.v, back), UA_STATUSCODE_GOOD);
    // Both sides are compared as formatted literals, so a mismatch prints readable values instead
    // of raw bytes.
    EXPECT_EQ(format_literal(r.type, reinterpret_cast<const uint8_t*>(back.data())),
              format_literal(r.type, reinterpret_cast<const uint8_t*>(memory.data())));
  }
}

TEST(OpcuaValues, TimeIsADurationInMilliseconds) {
  std::string memory = plc(iec_type::TIME, "T#1m30s250ms");
  variant v;
  ASSERT_TRUE(opcua_value_of(iec_type::TIME, reinterpret_cast<const uint8_t*>(memory.data()), v.v));
  // 1m30s is 90000 ms, and 250 ms more gives 90250.
  EXPECT_DOUBLE_EQ(*static_cast<double*>(v.v.data), 90250.0);
  UA_NodeId duration = NS0(DURATION);
  // Duration is a subtype of Double, so the variant alone shows only a Double. The data type id is
  // what tells a client that the number is a duration.
  UA_NodeId served = opcua_data_type_id(iec_type::TIME);
  EXPECT_TRUE(UA_NodeId_equal(&served, &duration));
}

// The buffer is one length byte and 126 characters, zero filled. The last comparison covers all
// 127 bytes, so the way back must also leave the unused tail zero.
TEST(OpcuaValues, StringBytesAreLatin1Characters) {
  std::string memory(127, '\0');
  // The literal is split because a hex escape takes every hex digit that follows: the e and the C
  // would otherwise become part of the escapes before them.
  const char latin1[] =
      "Gr\xFC\xDF"
      "e \xB0"
      "C";
  // sizeof counts the terminating zero, so this stores 8. The same text is 11 bytes in UTF-8, as
  // three of its characters take two bytes each.
  memory[0] = sizeof latin1 - 1;
  std::memcpy(&memory[1], latin1, sizeof latin1 - 1);
  variant v;
  ASSERT_TRUE(opcua_value_of(iec_type::STRING, reinterpret_cast<const uint8_t*>(memory.data()), v.v));
  EXPECT_EQ(utf8_of(v.v), "Grüße °C");
  std::string back;
  ASSERT_EQ(opcua_plc_form(iec_type::STRING, v.v, back), UA_STATUSCODE_GOOD);
  EXPECT_EQ(back, memory);
}

TEST(OpcuaValues, WritesTheTypeCannotHoldAreRefused) {
  struct row {
    const char* what;
    iec_type type;
    UA_Variant value;
    UA_StatusCode expected;
  };
  // UA_STRING_ALLOC copies the text, so the temporary std::string may go, but the copy has to be
  // freed at the end. UA_STRING below only points at its literal and must not be cleared.
  UA_String too_long = UA_STRING_ALLOC(std::string(127, 'x').c_str());
  UA_String full = UA_STRING_ALLOC(std::string(126, 'x').c_str());
  UA_String greek = UA_STRING(const_cast<char*>("\xCE\xA9mega"));
  // A lead byte with no continuation byte after it.
  UA_String broken = UA_STRING(const_cast<char*>("\xC3"));
  UA_UInt16 word = 1;
  UA_Int32 dint = 1;
  // 86400000 ms is exactly 24 hours, the first value past the end of a day.
  UA_Double huge = 1e300, nan = std::nan(""), day = 86400000.0;
  // Midday is 43200 s after the epoch. A DATE has no place for the time of day and refuses it,
  // while a DT accepts the same value.
  UA_DateTime midday = UA_DATETIME_UNIX_EPOCH + 43200LL * UA_DATETIME_SEC, earliest = INT64_MIN;
  // UA_Variant_setScalar stores the pointer without copying, so the locals above must outlive the
  // rows, and these variants must not be cleared.
  auto scalar = [](void* p, int type) {
    UA_Variant v;
    UA_Variant_setScalar(&v, p, &UA_TYPES[type]);
    return v;
  };
  UA_Variant array;
  // One element of the type a WORD expects, so only its being an array can cause the refusal.
  UA_Variant_setArray(&array, &word, 1, &UA_TYPES[UA_TYPES_UINT16]);
  row rows[] = {
      {"127 characters", iec_type::STRING, scalar(&too_long, UA_TYPES_STRING), UA_STATUSCODE_BADOUTOFRANGE},
      {"126 characters", iec_type::STRING, scalar(&full, UA_TYPES_STRING), UA_STATUSCODE_GOOD},
      {"a character beyond Latin-1", iec_type::STRING, scalar(&greek, UA_TYPES_STRING), UA_STATUSCODE_BADOUTOFRANGE},
      {"malformed UTF-8", iec_type::STRING, scalar(&broken, UA_TYPES_STRING), UA_STATUSCODE_BADOUTOFRANGE},
      {"another integer type", iec_type::WORD, scalar(&dint, UA_TYPES_INT32), UA_STATUSCODE_BADTYPEMISMATCH},
      {"an array", iec_type::WORD, array, UA_STATUSCODE_BADTYPEMISMATCH},
      {"a TIME beyond 32-bit seconds", iec_type::TIME, scalar(&huge, UA_TYPES_DOUBLE), UA_STATUSCODE_BADOUTOFRANGE},
      {"a TIME of NaN", iec_type::TIME, scalar(&nan, UA_TYPES_DOUBLE), UA_STATUSCODE_BADOUTOFRANGE},
      {"a TOD of 24 h", iec_type::TOD, scalar(&day, UA_TYPES_DOUBLE), UA_STATUSCODE_BADOUTOFRANGE},
      {"a DATE at midday", iec_type::DATE, scalar(&midday, UA_TYPES_DATETIME), UA_STATUSCODE_BADOUTOFRANGE},
      {"a DT at midday", iec_type::DT, scalar(&midday, UA_TYPES_DATETIME), UA_STATUSCODE_GOOD},
      {"the earliest DateTime", iec_type::DT, scalar(&earliest, UA_TYPES_DATETIME), UA_STATUSCODE_BADOUTOFRANGE},
  };
  for (const row& r : rows) {
    std::string out;
    EXPECT_EQ(opcua_plc_form(r.type, r.value, out), r.expected) << r.what;
  }
  // Freed only after the loop, because the rows point at these strings.
  UA_String_clear(&too_long);
  UA_String_clear(&full);
}

}  // namespace
