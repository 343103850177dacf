/*
 * Converts between the bytes of a PLC variable and a typed variant. Reading picks the variant's
 * alternative from the IEC type; writing goes the other way mostly by forming an IEC literal and
 * handing it to parse_literal, so that parser decides what fits. Numbers for time types are the
 * exception: they are turned into iec_time bytes directly.
 */
#include "mqtt_values.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "PLC_Quelvarinto.h"
#include "host_error.h"

namespace {

bool is_time_like(iec_type t) {
  return t == iec_type::TIME || t == iec_type::DATE || t == iec_type::TOD || t == iec_type::DT;
}

bool is_integer(iec_type t) {
  switch (t) {
    case iec_type::SINT:
    case iec_type::INT:
    case iec_type::DINT:
    case iec_type::LINT:
    case iec_type::USINT:
    case iec_type::UINT:
    case iec_type::UDINT:
    case iec_type::ULINT:
    case iec_type::BYTE:
    case iec_type::WORD:
    case iec_type::DWORD:
    case iec_type::LWORD: return true;
    default: return false;
  }
}

// format_plain writes integers exactly, in decimal.
typed_value exact_integer(iec_type type, const uint8_t* value) {
  // Going through text keeps all 64 bits, where a double is exact only up to 2^53. The sign picks
  // the alternative, not the type: a DINT of -5 gives an int64_t, a DINT of 5 a uint64_t.
  std::string text = format_plain(type, value);
  if (text.front() == '-') {
    int64_t n = 0;
    std::from_chars(text.data(), text.data() + text.size(), n);
    return n;
  }
  uint64_t n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

// Inside an IEC string literal $ is the escape character, so it's becomes 'it$'s'; unescaped, the
// quote would end the literal early.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '$') out += '$';
    out += c;
  }
  return out + "'";
}

// Rounded to the nanosecond, so that 0.3 s is 300 ms and not a hair less.
std::string time_bytes(const plc_variable& row, double units, int64_t unit_ns) {
  double ns = std::round(units * static_cast<double>(unit_ns));
  // Floor, not truncation, keeps the nanoseconds from going negative: -500 ms is -1 s plus
  // 500000000 ns.
  double sec = std::floor(ns / 1e9);
  // Checked before the casts below, as converting an out-of-range double to an integer is
  // undefined. NaN passes both comparisons, hence isfinite.
  if (!std::isfinite(ns) || sec < std::numeric_limits<int32_t>::min() || sec > std::numeric_limits<int32_t>::max())
    throw usage_error(fmt::format("{}: {} is out of range for a {}", row.path, units, iec_type_name(row.type)));
  auto whole = static_cast<int64_t>(ns);
  iec_time t{static_cast<int32_t>(sec), static_cast<int32_t>(whole - static_cast<int64_t>(sec) * 1'000'000'000)};
  std::string out(sizeof t, '\0');
  std::memcpy(out.data(), &t, sizeof t);
  return out;
}

// A number as the literal the type's parser takes (which checks its range).
template <typename N>
std::string number_literal(const plc_variable& row, N n) {
  if constexpr (std::is_floating_point_v<N>) {
    if (is_integer(row.type)) {
      // 2.0 for an INT becomes the literal 2, while 2.5 is refused rather than rounded.
      if (n != std::floor(n))
        throw usage_error(
            fmt::format("{}: {} is not a whole number, as a {} needs", row.path, n, iec_type_name(row.type)));
      return fmt::format("{:.0f}", n);
    }
  }
  return fmt::format("{}", n);
}

template <typename... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

}  // namespace

typed_value typed_from(iec_type type, const uint8_t* value, int64_t time_unit_ns) {
  if (type == iec_type::BOOL) return value[0] != 0;
  // The text starts after one leading byte, which iec_trace_size counts too, hence the + 1 and -
  // 1.
  if (type == iec_type::STRING)
    return std::string(reinterpret_cast<const char*>(value + 1), iec_trace_size(type, value) - 1);
  // numeric_value is in seconds here: 1.5 s with a unit of 1000000 ns gives 1500.
  if (is_time_like(type)) return *numeric_value(type, value) * 1e9 / static_cast<double>(time_unit_ns);
  if (is_integer(type)) return exact_integer(type, value);
  return *numeric_value(type, value);
}

std::string memory_from(const plc_variable& row, const typed_value& value, int64_t time_unit_ns) {
  return std::visit(
      overloaded{[&](const std::string& text) {
                   return parse_literal(row.type, row.type == iec_type::STRING ? quoted(text) : text, row.path);
                 },
                 [&](bool b) {
                   const char* text = row.type == iec_type::BOOL ? (b ? "TRUE" : "FALSE") : (b ? "1" : "0");
                   return parse_literal(row.type, text, row.path);
                 },
                 [&](auto n) {
                   if (is_time_like(row.type)) return time_bytes(row, static_cast<double>(n), time_unit_ns);
                   return parse_literal(row.type, number_literal(row, n), row.path);
                 }},
      value);
}

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
