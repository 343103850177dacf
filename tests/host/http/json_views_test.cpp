// GET /api/values's body, written as text, against nlohmann's dump() of the
// same JSON: every type, the numbers dump() rewrites, the escapes, missing
// rows, forces and the time before the first trace.
#include "json_views.h"

#include <gtest/gtest.h>

namespace {

// Turns a literal into the type's memory form, the same bytes a trace holds. The third argument is
// the variable name that parse_literal puts in its error messages.
std::string bytes_of(iec_type type, const std::string& literal) { return parse_literal(type, literal, "test"); }

// A STRING's memory form: its length byte, then the characters.
std::string string_bytes(const std::string& text) {
  // Always the type's full size, with unused characters left zero. The text has to fit behind the
  // length byte: replace puts in as many characters as it takes out, so the size stays the same
  // only then.
  std::string bytes(iec_type_size(iec_type::STRING), '\0');
  bytes[0] = static_cast<char>(text.size());
  bytes.replace(1, text.size(), text);
  return bytes;
}

// The body as the API wrote it with nlohmann's types.
json expected_value(const named_variable& v, const plc_trace* trace, const std::map<uint32_t, std::string>& forced) {
  // Null both without a trace and when the trace lacks this variable; raw and literal then stay
  // JSON null.
  const uint8_t* value = trace ? trace->value(v.row->index) : nullptr;
  json raw, literal;
  // A STRING takes its length from the first byte and its text from the bytes after it. Other
  // types go through format_plain and are parsed as JSON, so dump() rewrites the number in its own
  // style. The final false makes a parse failure yield a discarded value instead of an exception.
  if (value && v.row->type == iec_type::STRING)
    raw = utf8_escaped(std::string_view(reinterpret_cast<const char*>(value + 1), value[0]));
  else if (value)
    raw = json::parse(format_plain(v.row->type, value), nullptr, false);
  if (value) literal = utf8_escaped(format_literal(v.row->type, value));
  return {{"name", v.name},   {"path", v.row->path}, {"type", iec_type_name(v.row->type)},
          {"value", literal}, {"raw", raw},          {"forced", forced.contains(v.row->index)}};
}

std::string expected_body(const plc_trace* trace, const std::vector<named_variable>& names,
                          const std::map<uint32_t, std::string>& forced) {
  // An explicit array, because a default json is null and an empty list of names has to give [].
  json values = json::array();
  for (const named_variable& v : names) values.push_back(expected_value(v, trace, forced));
  return json{{"tick", trace ? json(trace->tick) : json()}, {"values", values}}.dump();
}

TEST(ValuesBody, IsTheTextDumpMakesOfTheSameJson) {
  // An empty STRING is not a missing one: string_bytes returns a full buffer with length 0, so its
  // bytes field isn't empty.
  struct row_case {
    iec_type type;
    std::string path;
    std::string bytes;  // empty: not in the trace
  };
  // The position in this list becomes the variable's index, and the forced map further down names
  // two of them by number. Append new cases at the end, or adjust those numbers.
  const std::vector<row_case> cases = {
      {iec_type::BOOL, "RES0.INSTANCE0.ON", bytes_of(iec_type::BOOL, "TRUE")},
      {iec_type::BOOL, "RES0.INSTANCE0.OFF", bytes_of(iec_type::BOOL, "FALSE")},
      {iec_type::SINT, "RES0.INSTANCE0.S", bytes_of(iec_type::SINT, "-128")},
      {iec_type::INT, "RES0.INSTANCE0.ZERO", bytes_of(iec_type::INT, "0")},
      {iec_type::DINT, "RES0.INSTANCE0.D", bytes_of(iec_type::DINT, "-2147483648")},
      {iec_type::LINT, "RES0.INSTANCE0.LMIN", bytes_of(iec_type::LINT, "-9223372036854775808")},
      {iec_type::LINT, "RES0.INSTANCE0.L18", bytes_of(iec_type::LINT, "999999999999999999")},
      {iec_type::ULINT, "RES0.INSTANCE0.UMAX", bytes_of(iec_type::ULINT, "18446744073709551615")},
      {iec_type::UDINT, "RES0.INSTANCE0.U", bytes_of(iec_type::UDINT, "4294967295")},
      {iec_type::WORD, "RES0.INSTANCE0.W", bytes_of(iec_type::WORD, "16#FFFF")},
      {iec_type::LWORD, "RES0.INSTANCE0.LW", bytes_of(iec_type::LWORD, "16#FFFFFFFFFFFFFFFF")},
      {iec_type::REAL, "RES0.INSTANCE0.R", bytes_of(iec_type::REAL, "1.5")},
      {iec_type::REAL, "RES0.INSTANCE0.RWHOLE", bytes_of(iec_type::REAL, "3.0")},
      {iec_type::REAL, "RES0.INSTANCE0.RNEG0", bytes_of(iec_type::REAL, "-0.0")},
      {iec_type::LREAL, "RES0.INSTANCE0.LBIG", bytes_of(iec_type::LREAL, "1.0E300")},
      {iec_type::LREAL, "RES0.INSTANCE0.LE15", bytes_of(iec_type::LREAL, "1.0E15")},
      {iec_type::LREAL, "RES0.INSTANCE0.LTINY", bytes_of(iec_type::LREAL, "1.0E-9")},
      {iec_type::TIME, "RES0.INSTANCE0.T", bytes_of(iec_type::TIME, "T#1m30s")},
      {iec_type::TIME, "RES0.INSTANCE0.TNS", bytes_of(iec_type::TIME, "T#1.5ms")},
      {iec_type::TIME, "RES0.INSTANCE0.TNEG", bytes_of(iec_type::TIME, "T#-2s")},
      {iec_type::DATE, "RES0.INSTANCE0.DAY", bytes_of(iec_type::DATE, "D#2024-02-29")},
      {iec_type::TOD, "RES0.INSTANCE0.TOD", bytes_of(iec_type::TOD, "TOD#23:59:59.5")},
      {iec_type::DT, "RES0.INSTANCE0.DT", bytes_of(iec_type::DT, "DT#1970-01-01-00:00:00")},
      {iec_type::STRING, "RES0.INSTANCE0.EMPTY", string_bytes("")},
      {iec_type::STRING, "RES0.INSTANCE0.TEXT", string_bytes("a\"b\\c/d\b\f\n\r\t\x01\x1f\x7f é €")},
      {iec_type::STRING, "RES0.INSTANCE0.BAD", string_bytes("bad \xff\xc3 utf-8")},
      {iec_type::WORD, "RES0.INSTANCE0.MISSING", ""},
      {iec_type::INT, "RES0.INSTANCE0.Q\"UOTE\\D", bytes_of(iec_type::INT, "7")},
  };
  std::vector<plc_variable> rows;
  std::map<uint32_t, std::string> values;
  for (const row_case& c : cases) {
    auto index = static_cast<uint32_t>(rows.size());
    rows.push_back({index, c.path, c.type, false});
    // Leaving the index out of the map is what makes the variable missing from the trace.
    if (!c.bytes.empty()) values[index] = c.bytes;
  }
  variable_table table(rows);
  std::vector<named_variable> names;
  // Each entry points at a row reached through table, so table must outlive names.
  for (const plc_variable& row : table.rows()) names.push_back({table.short_name(row), &row});
  plc_trace trace = *plc_trace().with_values(table, values);
  // The largest 32-bit unsigned value; printed as signed it would come out as -1.
  trace.tick = 4294967295u;
  // Index 2 is the SINT with a value and 26 is MISSING, so a forced variable is checked both with
  // and without a value in the trace.
  const std::map<uint32_t, std::string> forced = {{2, values[2]}, {26, ""}};

  // One variable at a time first, so a mismatch names its path. The label cases[i] fits names[i]
  // because the table is expected to keep the rows in the order they were added.
  for (size_t i = 0; i < names.size(); ++i) {
    std::vector<named_variable> one = {names[i]};
    EXPECT_EQ(values_body(&trace, one, forced), expected_body(&trace, one, forced)) << cases[i].path;
  }
  // All rows together also cover the separators between them; the next check repeats this without
  // a trace, where tick and the values are null.
  EXPECT_EQ(values_body(&trace, names, forced), expected_body(&trace, names, forced));
  EXPECT_EQ(values_body(nullptr, names, {}), expected_body(nullptr, names, {}));
  // Compared with fixed text rather than dump(), so this check doesn't rest on the helper above.
  EXPECT_EQ(values_body(&trace, {}, {}), R"({"tick":4294967295,"values":[]})");
}

}  // namespace
