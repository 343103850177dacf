// Values by IEC type: literals in and out, plain CSV numbers, refusals.
#include "iec_value.h"

#include <gtest/gtest.h>

#include <string>

#include "host_error.h"

namespace {

// The pointer leads into the string itself, so it is good only while that string lives and isn't
// changed.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The literal may differ from the input because formatting settles on one spelling: 2#1010 and
// 1_000 as a WORD come back as 16#A and 16#3E8, and T#1.5s as T#1s500ms.
struct literal_case {
  iec_type type;
  const char* input;
  const char* literal;  // format_literal of the parsed value
  const char* plain;    // format_plain of the parsed value
};

TEST(IecValue, ParsesAndFormatsEachType) {
  // The plain column gives times and dates in seconds: T#1m30s is 90, TOD#12:30:00.5 is 12 * 3600
  // + 30 * 60 + 0.5 = 45000.5, and DT#1970-01-02-00:00:01 is 86400 + 1 = 86401, counted from 1970.
  // A plain STRING is quoted for CSV, with inner double quotes doubled, while the IEC form escapes
  // a single quote as $' and a dollar as $$.
  const literal_case cases[] = {
      {iec_type::BOOL, "TRUE", "TRUE", "1"},
      {iec_type::BOOL, "false", "FALSE", "0"},
      {iec_type::WORD, "16#FFFF", "16#FFFF", "65535"},
      {iec_type::WORD, "2#1010", "16#A", "10"},
      {iec_type::WORD, "8#17", "16#F", "15"},
      {iec_type::WORD, "1_000", "16#3E8", "1000"},
      {iec_type::BYTE, "255", "16#FF", "255"},
      {iec_type::SINT, "-128", "-128", "-128"},
      {iec_type::SINT, "127", "127", "127"},
      {iec_type::INT, "-32768", "-32768", "-32768"},
      {iec_type::UINT, "65535", "65535", "65535"},
      {iec_type::DINT, "-2147483648", "-2147483648", "-2147483648"},
      {iec_type::LINT, "-9223372036854775808", "-9223372036854775808", "-9223372036854775808"},
      {iec_type::ULINT, "16#FFFFFFFFFFFFFFFF", "18446744073709551615", "18446744073709551615"},
      {iec_type::TIME, "T#1.5s", "T#1s500ms", "1.5"},
      {iec_type::TIME, "T#1m30s", "T#1m30s", "90"},
      {iec_type::TIME, "t#250ms", "T#250ms", "0.25"},
      {iec_type::TIME, "TIME#2h", "T#2h", "7200"},
      {iec_type::TIME, "T#-1.5s", "T#-1s500ms", "-1.5"},
      {iec_type::TIME, "T#0s", "T#0s", "0"},
      {iec_type::REAL, "1.5", "1.5", "1.5"},
      {iec_type::REAL, "-2", "-2.0", "-2.0"},
      {iec_type::LREAL, "0.1", "0.1", "0.1"},
      {iec_type::STRING, "'a$'b$$c'", "'a$'b$$c'", "\"a'b$c\""},
      {iec_type::STRING, "'say \"hi\"'", "'say \"hi\"'", "\"say \"\"hi\"\"\""},
      {iec_type::STRING, "''", "''", "\"\""},
      {iec_type::DATE, "D#2024-02-29", "D#2024-02-29", "1709164800"},
      {iec_type::TOD, "TOD#12:30:00.5", "TOD#12:30:00.500", "45000.5"},
      {iec_type::DT, "DT#1970-01-02-00:00:01", "DT#1970-01-02-00:00:01.000", "86401"},
  };
  for (const literal_case& c : cases) {
    SCOPED_TRACE(c.input);
    std::string value = parse_literal(c.type, c.input, "X");
    // ASSERT rather than EXPECT: the formatters get only a pointer and no length, so a value of
    // the wrong size must not reach them.
    ASSERT_EQ(value.size(), iec_type_size(c.type));
    EXPECT_EQ(format_literal(c.type, bytes(value)), c.literal);
    EXPECT_EQ(format_plain(c.type, bytes(value)), c.plain);
    // What is printed reads back as the same value.
    EXPECT_EQ(parse_literal(c.type, format_literal(c.type, bytes(value)), "X"), value);
  }
}

TEST(IecValue, TimeIsAnIecTimeInMemory) {
  std::string value = parse_literal(iec_type::TIME, "T#1.5s", "X");
  // Compares the raw bytes, which fixes the field order and byte order as well as the value. The
  // explicit size is needed because the zero bytes would end a C string early.
  const uint8_t expected[] = {0x01, 0, 0, 0, 0x00, 0x65, 0xCD, 0x1D};
  EXPECT_EQ(value, std::string(reinterpret_cast<const char*>(expected), sizeof expected));
  // Negative times keep the nanoseconds in 0..999999999.
  value = parse_literal(iec_type::TIME, "T#-250ms", "X");
  // The seconds are rounded down: -0.25 s is kept as -1 s plus 750000000 ns, so the first four
  // bytes hold -1. Formatting has to join both parts again to print -250ms.
  EXPECT_EQ(value.substr(0, 4), std::string("\xFF\xFF\xFF\xFF", 4));
  EXPECT_EQ(format_literal(iec_type::TIME, bytes(value)), "T#-250ms");
}

// The value fills the type's whole size, but a trace needs just the length byte and the characters
// in use: 1 + 5 = 6 for hello. A WORD takes 2 bytes whatever they hold.
TEST(IecValue, TraceSizeOfStringIsItsLengthInUse) {
  std::string value = parse_literal(iec_type::STRING, "'hello'", "X");
  EXPECT_EQ(iec_trace_size(iec_type::STRING, bytes(value)), 6u);
  EXPECT_EQ(iec_trace_size(iec_type::WORD, bytes(value)), 2u);
}

struct refusal_case {
  iec_type type;
  const char* input;
  const char* expected_part;  // of the message, besides the variable's name
};

TEST(IecValue, RefusesMalformedAndOutOfRangeValues) {
  // Two kinds of message are kept apart: a well-formed value that doesn't fit is out of range,
  // while text of the wrong shape gets the expected form. A ULINT of 18446744073709551616, one
  // past the largest 64-bit value, falls in the second group. The REAL 1e39 is a valid number, but
  // a 32-bit float ends near 3.4e38.
  const refusal_case cases[] = {
      {iec_type::WORD, "16#1FFFF", "out of range for a WORD"},
      {iec_type::WORD, "65536", "out of range for a WORD"},
      {iec_type::WORD, "-1", "out of range for a WORD"},
      {iec_type::SINT, "128", "out of range for a SINT"},
      {iec_type::SINT, "-129", "out of range for a SINT"},
      {iec_type::WORD, "2#102", "expected a WORD from 0 to 16#FFFF"},
      {iec_type::WORD, "16#", "expected a WORD"},
      {iec_type::WORD, "TRUE", "expected a WORD"},
      {iec_type::ULINT, "18446744073709551616", "expected a ULINT"},
      {iec_type::TIME, "TRUE", "expected a TIME such as T#1.5s"},
      {iec_type::TIME, "T#", "expected a TIME"},
      {iec_type::TIME, "T#1.5x", "expected a TIME"},
      {iec_type::TIME, "T#1..5s", "expected a TIME"},
      {iec_type::TIME, "1.5s", "expected a TIME"},
      {iec_type::TIME, "T#99999999999s", "out of range for a TIME"},
      {iec_type::TIME, "T#-99999999d", "out of range for a TIME"},
      {iec_type::BOOL, "yes", "expected TRUE or FALSE"},
      {iec_type::STRING, "text", "expected a STRING in single quotes"},
      {iec_type::STRING, "'a'b'", "expected a STRING"},
      {iec_type::STRING, "'xx", "expected a STRING"},
      {iec_type::REAL, "1e39", "out of range for a REAL"},
      {iec_type::REAL, "nan", "expected a REAL"},
      {iec_type::REAL, "1.5x", "expected a REAL"},
      {iec_type::DATE, "D#2024-13-01", "expected a DATE"},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.input);
    try {
      parse_literal(c.type, c.input, "TOF1.PT");
      // Reached only when the value was accepted; the trace above adds which input it was, and the
      // loop goes on.
      ADD_FAILURE() << "accepted";
    } catch (const host_error& e) {
      std::string message = e.what();
      EXPECT_EQ(e.exit_code, 2);
      // Searching backwards from position 0 can match only at the start, so this checks that the
      // message begins with the variable's name.
      EXPECT_EQ(message.rfind("TOF1.PT: ", 0), 0u) << message;
      EXPECT_NE(message.find(c.expected_part), std::string::npos) << message;
      // The message has to stay on one line.
      EXPECT_EQ(message.find('\n'), std::string::npos);
    }
  }
}

// Checks both sides of the limit; the enclosing quotes aren't counted.
TEST(IecValue, StringOfMoreThan126CharactersIsRefused) {
  EXPECT_NO_THROW(parse_literal(iec_type::STRING, "'" + std::string(126, 'x') + "'", "S"));
  EXPECT_THROW(parse_literal(iec_type::STRING, "'" + std::string(127, 'x') + "'", "S"), host_error);
}

// A number without a unit counts as seconds, and the T# prefix is optional here, though
// parse_literal refuses 1.5s without it. Bad text gives nullopt instead of an exception, so the
// caller has to check for it.
TEST(IecValue, Durations) {
  EXPECT_EQ(parse_duration_ns("9s"), 9000000000);
  EXPECT_EQ(parse_duration_ns("9"), 9000000000);
  EXPECT_EQ(parse_duration_ns("1.5"), 1500000000);
  EXPECT_EQ(parse_duration_ns("T#1m30s"), 90000000000);
  EXPECT_EQ(parse_duration_ns("250ms"), 250000000);
  EXPECT_EQ(parse_duration_ns("9x"), std::nullopt);
  EXPECT_EQ(parse_duration_ns(""), std::nullopt);
}

// A TIME becomes seconds with a fraction, in line with the plain format, and a WORD its unsigned
// value. A STRING has no number, so the result is nullopt and not zero.
TEST(IecValue, NumericValues) {
  std::string t = parse_literal(iec_type::TIME, "T#2.5s", "X");
  EXPECT_DOUBLE_EQ(*numeric_value(iec_type::TIME, bytes(t)), 2.5);
  std::string w = parse_literal(iec_type::WORD, "16#FFFF", "X");
  EXPECT_DOUBLE_EQ(*numeric_value(iec_type::WORD, bytes(w)), 65535.0);
  std::string s = parse_literal(iec_type::STRING, "'a'", "X");
  EXPECT_EQ(numeric_value(iec_type::STRING, bytes(s)), std::nullopt);
}

}  // namespace
