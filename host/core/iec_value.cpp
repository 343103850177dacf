/*
 * Converts PLC values between their memory form (little-endian bytes) and text, both ways. A
 * constant table gives each type's name and size, and the public functions pick a helper by type.
 * TIME, DATE, TOD and DT share one form, seconds and nanoseconds, and pass through a single signed
 * 64-bit nanosecond count on their way to or from text. The smaller parsers return nullopt on bad
 * text; parse_literal, parse_integer and parse_real turn that into a usage error that quotes the
 * whole input and says what was expected. Nothing here keeps state between calls.
 */
#include "iec_value.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

#include "host_error.h"

namespace {

// One row of the type table: the literal type name and the bytes a value takes in its full memory
// form.
struct type_info {
  const char* name;
  uint8_t size;
};

// In base index order, as the table lists them.
#define TYPE_INFO(name, c_type, base, size) {#name, size},
// Indexed by the numeric value of iec_type, here and in iec_type_from_name, so the order of
// IEC_BASE_TYPES must match the enum.
constexpr std::array types{std::to_array<type_info>({IEC_BASE_TYPES(TYPE_INFO)})};
#undef TYPE_INFO
// The most characters a STRING holds, not counting the length byte in front of them.
constexpr size_t string_capacity = 126;
constexpr int64_t ns_per_s = 1000000000;

const type_info& info(iec_type type) { return types[static_cast<size_t>(type)]; }

// TIME is stored with signed parts but is not listed here: callers deal with the time types before
// they ask.
bool is_signed(iec_type t) {
  return t == iec_type::SINT || t == iec_type::INT || t == iec_type::DINT || t == iec_type::LINT;
}
bool is_bit_string(iec_type t) {
  return t == iec_type::BYTE || t == iec_type::WORD || t == iec_type::DWORD || t == iec_type::LWORD;
}
bool is_time_like(iec_type t) {
  return t == iec_type::TIME || t == iec_type::DATE || t == iec_type::TOD || t == iec_type::DT;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

uint64_t read_unsigned(const uint8_t* value, size_t size) {
  uint64_t v = 0;
  for (size_t i = 0; i < size; ++i) v |= uint64_t{value[i]} << (8 * i);  // little-endian, as the trace is
  return v;
}

int64_t read_signed(const uint8_t* value, size_t size) {
  uint64_t v = read_unsigned(value, size);
  // Sign extension: the SINT byte FE reads as 254, bit 7 is set, so all bits from 8 up are filled
  // and the result is -2. The size test comes first because a shift by 64 bits is undefined.
  if (size < 8 && (v >> (8 * size - 1)) & 1) v |= ~uint64_t{0} << (8 * size);
  return static_cast<int64_t>(v);
}

// Bits above `size` bytes are dropped, so a negative number passed in 64-bit two's complement
// comes out right at any smaller width that can hold it.
void write_unsigned(char* out, uint64_t v, size_t size) {
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// An iec_time: signed seconds, then nanoseconds, both 32-bit.
int64_t time_ns(const uint8_t* value) {
  // The product fits: 32-bit seconds times 1e9 stay below 2.2e18, and int64_t reaches 9.2e18.
  int64_t sec = read_signed(value, 4);
  int64_t nsec = read_signed(value + 4, 4);
  return sec * ns_per_s + nsec;
}

// Copies with memcpy because the bytes may lie unaligned in a buffer. A REAL widens to double
// without loss.
double real_value(iec_type type, const uint8_t* value) {
  if (type == iec_type::REAL) {
    float f;
    std::memcpy(&f, value, sizeof f);
    return f;
  }
  double d;
  std::memcpy(&d, value, sizeof d);
  return d;
}

std::string format_time(int64_t ns) {
  // Zero needs its own text, since the loop below skips every unit that does not fit and would
  // leave a bare "T#".
  if (ns == 0) return "T#0s";
  std::string out = ns < 0 ? "T#-" : "T#";
  // Negating ns + 1 and adding the 1 back as unsigned also works for the smallest int64_t, which
  // has no positive counterpart.
  uint64_t rest = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  struct unit {
    const char* name;
    uint64_t ns;
  };
  static constexpr unit units[] = {{"d", 86400ULL * ns_per_s},
                                   {"h", 3600ULL * ns_per_s},
                                   {"m", 60ULL * ns_per_s},
                                   {"s", ns_per_s},
                                   {"ms", 1000000},
                                   {"us", 1000},
                                   {"ns", 1}};
  // Takes the largest unit first and carries the remainder on: 5400 s gives 1h, then 30m, so
  // T#1h30m. Units with a zero count are left out, and fractions show as smaller units (1.5 s is
  // T#1s500ms).
  for (const unit& u : units) {
    if (rest >= u.ns) {
      out += fmt::format("{}{}", rest / u.ns, u.name);
      rest %= u.ns;
    }
  }
  return out;
}

// Days since 1970-01-01 to a civil date and back (proleptic Gregorian).
struct civil_date {
  int64_t year;
  unsigned month, day;
};

// Counts in years that begin on 1 March, so the leap day is the last day of a year and month
// lengths follow one formula. Day 0 shifts to 719468: era 4, day 135080 of the era, year 369 of
// the era, day 306 of the year, month index 10, which is 1 January 1970.
civil_date civil_from_days(int64_t z) {
  z += 719468;
  // An era is 400 years, or 146097 days. The adjustment rounds down for negative z, so the day of
  // the era stays within 0 to 146096.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far before dividing by 365, so the last day of a leap year
  // is not counted into the next year.
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // From March on, every five months span 153 days, which lets integer arithmetic find the month
  // (0 is March) without a table.
  unsigned mp = (5 * doy + 2) / 153;
  unsigned d = doy - (153 * mp + 2) / 5 + 1;
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so the calendar year is one
  // higher.
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// The inverse of civil_from_days, with the same March-based year. For 2024-01-31: year 2023, era
// 5, year 23 of the era, day 336 of the year, day 8736 of the era; 730485 + 8736 - 719468 = 19753.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// C++ division rounds toward zero; this rounds down, so times before 1970 land on the earlier day
// or second: -1500000000 by 1000000000 gives -2, not -1.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string format_date(int64_t days) {
  civil_date c = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

std::string format_time_of_day(int64_t ns) {
  // Digits below a millisecond are cut, not rounded.
  int64_t ms = ns / 1000000;
  return fmt::format("{:02}:{:02}:{:02}.{:03}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
}

std::string quote_iec_string(const uint8_t* value) {
  std::string out = "'";
  // The length byte comes from memory, so it is capped to keep the loop within the characters a
  // STRING can hold.
  size_t length = value[0] < string_capacity ? value[0] : string_capacity;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = value[1 + i];
    if (c == '\'' || c == '$') {
      out += '$';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      // Two hex digits, the form parse_iec_string reads back: a line feed becomes $0A. Bytes from
      // 7F up are escaped too, so the output is plain ASCII.
      out += fmt::format("${:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "'";
}

// ---- parsing

[[noreturn]] void refuse(std::string_view name, std::string_view text, iec_type type, std::string_view why = {}) {
  std::string expected;
  switch (type) {
    case iec_type::BOOL: expected = "TRUE or FALSE"; break;
    case iec_type::TIME: expected = "a TIME such as T#1.5s, T#1m30s or T#250ms"; break;
    case iec_type::DATE: expected = "a DATE such as D#2024-01-31"; break;
    case iec_type::TOD: expected = "a TOD such as TOD#12:30:00.5"; break;
    case iec_type::DT: expected = "a DT such as DT#2024-01-31-12:30:00"; break;
    case iec_type::STRING: expected = "a STRING in single quotes, at most 126 characters, such as 'text'"; break;
    case iec_type::REAL:
    case iec_type::LREAL: expected = fmt::format("a {} such as 1.5 or -2.0E3", info(type).name); break;
    default: {
      // The limits are computed unsigned, so that 2^63 can be printed for a LINT. The 64-bit
      // unsigned types take all ones directly, because shifting by 64 is undefined.
      size_t bits = size_t{8} * info(type).size;
      if (is_signed(type))
        expected = fmt::format("a {} from -{} to {}", info(type).name, uint64_t{1} << (bits - 1),
                               (uint64_t{1} << (bits - 1)) - 1);
      else
        expected = fmt::format("a {} from 0 to 16#{:X}, in decimal or 16#, 8#, 2#", info(type).name,
                               bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1);
    }
  }
  throw usage_error(fmt::format("{}: {} {}; expected {}", name, text, why.empty() ? "is not valid" : why, expected));
}

// Digits of `base` with optional underscores between them; nullopt on a bad
// digit, an empty number or an overflow of 64 bits.
std::optional<uint64_t> parse_digits(std::string_view digits, unsigned base) {
  if (digits.empty() || digits.front() == '_' || digits.back() == '_') return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    if (c == '_') continue;
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    if (d >= base) return std::nullopt;
    // Tests for overflow before it happens: in base 10, after 1844674407370955161 a digit 5 still
    // fits and a 6 is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

// Reads sign, base prefix and magnitude apart, checks the magnitude against the type's range, then
// applies the sign. The range holds for every base, so 16#FFFF is refused for an INT.
std::string parse_integer(iec_type type, std::string_view text, std::string_view name) {
  std::string_view t = text;
  bool negative = false;
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  unsigned base = 10;
  for (auto [prefix, b] : {std::pair{"16#", 16u}, {"8#", 8u}, {"2#", 2u}}) {
    if (t.substr(0, std::strlen(prefix)) == prefix) {
      base = b;
      t.remove_prefix(std::strlen(prefix));
      break;
    }
  }
  std::optional<uint64_t> magnitude = parse_digits(t, base);
  // A minus is allowed in decimal only. Empty text has no magnitude, and that test comes first, so
  // text.front() is not reached for it.
  if (!magnitude || (base != 10 && text.front() == '-')) refuse(name, text, type);
  size_t bits = size_t{8} * info(type).size;
  uint64_t max_positive =
      is_signed(type) ? (uint64_t{1} << (bits - 1)) - 1 : (bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1);
  // Two's complement reaches one further below zero: an INT takes -32768 but not 32768. For
  // unsigned types the limit is 0, which leaves -0 as the only negative spelling.
  uint64_t max_negative = is_signed(type) ? max_positive + 1 : 0;
  if (*magnitude > (negative ? max_negative : max_positive))
    refuse(name, text, type, fmt::format("is out of range for a {}", info(type).name));
  // Two's complement by hand on unsigned values, which cannot overflow: -2 becomes FF...FE, and
  // write_unsigned keeps the low bytes.
  uint64_t bits_value = negative ? ~*magnitude + 1 : *magnitude;
  std::string out(info(type).size, '\0');
  write_unsigned(out.data(), bits_value, info(type).size);
  return out;
}

// Strips a case-insensitive literal prefix such as "T#" or "TIME#".
bool strip_prefix(std::string_view& t, std::initializer_list<const char*> prefixes) {
  // Sixteen characters cover the longest prefix in use, DATE_AND_TIME#. `t` is shortened only on a
  // match.
  std::string head = upper(t.substr(0, 16));
  for (const char* p : prefixes) {
    if (head.rfind(p, 0) == 0) {
      t.remove_prefix(std::strlen(p));
      return true;
    }
  }
  return false;
}

// Duration components: 1.5s, 1m30s, 2h, 250ms, 1d2h3m4s5ms6us7ns.
// `too_long`, if given, tells a duration refused for its size alone.
std::optional<int64_t> parse_duration(std::string_view t, bool* too_long = nullptr) {
  bool negative = !t.empty() && t.front() == '-';
  if (negative) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  long double total = 0;
  while (!t.empty()) {
    size_t n = 0;
    while (n < t.size() && (std::isdigit(static_cast<unsigned char>(t[n])) || t[n] == '.' || t[n] == '_')) ++n;
    std::string number(t.substr(0, n));
    std::erase(number, '_');
    // Refuses a missing number, a dot at either end and a second dot before std::stold sees the
    // text.
    if (number.empty() || number.front() == '.' || number.back() == '.' || number.find('.') != number.rfind('.'))
      return std::nullopt;
    t.remove_prefix(n);
    // Takes the whole run of letters as the unit, so 5ms is read as MS and not as M followed by S.
    size_t u = 0;
    while (u < t.size() && std::isalpha(static_cast<unsigned char>(t[u]))) ++u;
    std::string unit = upper(t.substr(0, u));
    t.remove_prefix(u);
    long double scale;
    if (unit == "D")
      scale = 86400e9L;
    else if (unit == "H")
      scale = 3600e9L;
    else if (unit == "M")
      scale = 60e9L;
    else if (unit == "S")
      scale = 1e9L;
    else if (unit == "MS")
      scale = 1e6L;
    else if (unit == "US")
      scale = 1e3L;
    else if (unit == "NS")
      scale = 1;
    else
      return std::nullopt;
    // Components add up in nanoseconds: 1m30s is 60e9 + 30e9 = 90e9.
    total += std::stold(number) * scale;
  }
  if (negative) total = -total;
  constexpr long double limit = 2147483647.0L * 1e9L;  // seconds must fit 32 bits
  // Checked while still floating point, as converting a value beyond int64_t would not be defined.
  // The flag lets parse_literal say "out of range" instead of "not valid".
  if (total > limit || total < -limit) {
    if (too_long) *too_long = true;
    return std::nullopt;
  }
  return static_cast<int64_t>(std::llround(total));
}

// The inverse of time_ns. Seconds round down, so the nanoseconds stay within 0 to 999999999 for
// negative times too: -1.5 s is stored as -2 s and 500000000 ns.
std::string time_bytes(int64_t ns) {
  int64_t sec = floor_div(ns, ns_per_s);
  int64_t nsec = ns - sec * ns_per_s;
  std::string out(8, '\0');
  write_unsigned(out.data(), static_cast<uint64_t>(sec), 4);
  write_unsigned(out.data() + 4, static_cast<uint64_t>(nsec), 4);
  return out;
}

// hh:mm:ss[.fff] to nanoseconds since midnight.
std::optional<int64_t> parse_clock(std::string_view t) {
  unsigned h = 0, m = 0;
  double s = 0;
  char tail = 0;
  std::string text(t);
  // The final %c catches trailing text: exactly 3 conversions means the text ended after the
  // seconds, while 12:30:00x gives 4 and is refused.
  if (std::sscanf(text.c_str(), "%2u:%2u:%lf%c", &h, &m, &s, &tail) != 3 || h > 23 || m > 59 || s < 0 || s >= 60)
    return std::nullopt;
  return (int64_t{h} * 3600 + int64_t{m} * 60) * ns_per_s + std::llround(s * 1e9);
}

std::optional<int64_t> parse_date_days(std::string_view t) {
  int y = 0;
  unsigned mo = 0, d = 0;
  char tail = 0;
  std::string text(t);
  // Same check for trailing text as in parse_clock.
  if (std::sscanf(text.c_str(), "%4d-%2u-%2u%c", &y, &mo, &d, &tail) != 3 || mo < 1 || mo > 12 || d < 1 || d > 31)
    return std::nullopt;
  return days_from_civil(y, mo, d);
}

std::optional<std::string> parse_iec_string(std::string_view t) {
  // The size test keeps a lone quote from counting as both the opening and the closing one.
  if (t.size() < 2 || t.front() != '\'' || t.back() != '\'') return std::nullopt;
  t = t.substr(1, t.size() - 2);
  std::string chars;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    // A quote inside the text must be written $', so a bare one is an error.
    if (c == '\'') return std::nullopt;
    if (c != '$') {
      chars += c;
      continue;
    }
    if (++i == t.size()) return std::nullopt;
    char e = static_cast<char>(std::toupper(static_cast<unsigned char>(t[i])));
    if (e == '$' || e == '\'')
      chars += e;
    else if (e == 'N' || e == 'L')
      chars += '\n';
    else if (e == 'R')
      chars += '\r';
    else if (e == 'T')
      chars += '\t';
    else if (e == 'P')
      chars += '\f';
    else if (i + 1 < t.size() && parse_digits(t.substr(i, 2), 16)) {
      // `i` stands on the first hex digit; the increment here and the loop's own step over both.
      // $41 gives the character A.
      chars += static_cast<char>(*parse_digits(t.substr(i, 2), 16));
      ++i;
    } else
      return std::nullopt;
  }
  // Counted after the escapes are resolved, so $41 uses one of the 126 places.
  if (chars.size() > string_capacity) return std::nullopt;
  // Always the type's full size, zero-filled behind the text: 'AB' is stored as 02 41 42 and then
  // zeros.
  std::string out(info(iec_type::STRING).size, '\0');
  out[0] = static_cast<char>(chars.size());
  out.replace(1, chars.size(), chars);
  return out;
}

std::string parse_real(iec_type type, std::string_view text, std::string_view name) {
  std::string t(text);
  std::erase(t, '_');
  size_t used = 0;
  double v;
  try {
    v = std::stod(t, &used);
  } catch (const std::exception&) {
    refuse(name, text, type);
  }
  // std::stod stops at the first character it cannot use, so `used` reveals trailing text. It also
  // accepts hexadecimal floats, nan and inf; the letters x and n give those away.
  if (used != t.size() || !std::isfinite(v) || t.find_first_of("xXnN") != std::string::npos) refuse(name, text, type);
  std::string out(info(type).size, '\0');
  if (type == iec_type::REAL) {
    // Tested before narrowing: 3.5E38 is a valid LREAL but exceeds the largest float.
    if (std::fabs(v) > std::numeric_limits<float>::max()) refuse(name, text, type, "is out of range for a REAL");
    float f = static_cast<float>(v);
    std::memcpy(out.data(), &f, sizeof f);
  } else {
    std::memcpy(out.data(), &v, sizeof v);
  }
  return out;
}

}  // namespace

// More lenient than a TIME literal: the prefix is optional, and a bare number means seconds, so
// 1.5 is read as 1.5s and gives 1500000000. Empty text returns nullopt.
std::optional<int64_t> parse_duration_ns(std::string_view text) {
  strip_prefix(text, {"TIME#", "T#"});
  if (!text.empty() && std::all_of(text.begin(), text.end(),
                                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; }))
    return parse_duration(std::string(text) + "s");
  return parse_duration(text);
}

std::string format_duration(int64_t ns) { return format_time(ns); }

// Ignores case and accepts the long names of TOD and DT, which the table lists only in short form.
std::optional<iec_type> iec_type_from_name(std::string_view name) {
  std::string n = upper(name);
  if (n == "TIME_OF_DAY") return iec_type::TOD;
  if (n == "DATE_AND_TIME") return iec_type::DT;
  for (size_t i = 0; i < types.size(); ++i)
    if (n == types[i].name) return static_cast<iec_type>(i);
  return std::nullopt;
}

const char* iec_type_name(iec_type type) { return info(type).name; }
size_t iec_type_size(iec_type type) { return info(type).size; }

// In a trace a STRING takes only its length byte and the characters in use, so a text of 5 takes 6
// bytes. The first byte must be readable before the size is known.
size_t iec_trace_size(iec_type type, const uint8_t* value) {
  if (type != iec_type::STRING) return info(type).size;
  return 1 + (value[0] < string_capacity ? value[0] : string_capacity);
}

std::string format_literal(iec_type type, const uint8_t* value) {
  size_t size = info(type).size;
  switch (type) {
    case iec_type::BOOL: return value[0] ? "TRUE" : "FALSE";
    case iec_type::REAL:
    case iec_type::LREAL: {
      // A REAL is formatted as a float to get the shortest digits that identify it: 0.1, where the
      // widened double would print 0.10000000149011612.
      std::string s = type == iec_type::REAL ? fmt::format("{}", static_cast<float>(real_value(type, value)))
                                             : fmt::format("{}", real_value(type, value));
      // Keeps a whole number recognizable as a real, 2 becoming 2.0. Exponent forms, nan and inf
      // contain one of the searched letters and stay as they are.
      if (s.find_first_of(".eni") == std::string::npos) s += ".0";
      return s;
    }
    case iec_type::TIME: return format_time(time_ns(value));
    case iec_type::DATE: return "D#" + format_date(floor_div(time_ns(value), 86400 * ns_per_s));
    case iec_type::TOD: return "TOD#" + format_time_of_day(time_ns(value));
    case iec_type::DT: {
      int64_t ns = time_ns(value);
      // Rounding the day down leaves a time of day that is not negative: one second before 1970 is
      // day -1 plus 86399 s, printed as DT#1969-12-31-23:59:59.000.
      int64_t days = floor_div(ns, 86400 * ns_per_s);
      return "DT#" + format_date(days) + "-" + format_time_of_day(ns - days * 86400 * ns_per_s);
    }
    case iec_type::STRING: return quote_iec_string(value);
    default:
      if (is_bit_string(type)) return fmt::format("16#{:X}", read_unsigned(value, size));
      if (is_signed(type)) return fmt::format("{}", read_signed(value, size));
      return fmt::format("{}", read_unsigned(value, size));
  }
}

// Values without IEC prefixes: BOOL as 1 or 0, bit strings in decimal, and the time types as
// seconds (T#1m30s is 90). A STRING goes in double quotes with inner ones doubled; its other bytes
// are copied unescaped.
std::string format_plain(iec_type type, const uint8_t* value) {
  if (type == iec_type::BOOL) return value[0] ? "1" : "0";
  if (is_time_like(type)) return fmt::format("{}", static_cast<double>(time_ns(value)) / 1e9);
  if (type == iec_type::STRING) {
    size_t length = value[0] < string_capacity ? value[0] : string_capacity;
    std::string out = "\"";
    for (size_t i = 0; i < length; ++i) {
      char c = static_cast<char>(value[1 + i]);
      if (c == '"') out += '"';
      out += c;
    }
    return out + "\"";
  }
  if (type == iec_type::REAL || type == iec_type::LREAL) return format_literal(type, value);
  if (is_signed(type)) return fmt::format("{}", read_signed(value, info(type).size));
  return fmt::format("{}", read_unsigned(value, info(type).size));
}

// Time types come out in seconds, as in format_plain. A double holds whole numbers exactly up to
// 2^53, so larger 64-bit integers are rounded. A STRING has no number and gives nullopt.
std::optional<double> numeric_value(iec_type type, const uint8_t* value) {
  if (type == iec_type::STRING) return std::nullopt;
  if (type == iec_type::BOOL) return value[0] ? 1.0 : 0.0;
  if (type == iec_type::REAL || type == iec_type::LREAL) return real_value(type, value);
  if (is_time_like(type)) return static_cast<double>(time_ns(value)) / 1e9;
  if (is_signed(type)) return static_cast<double>(read_signed(value, info(type).size));
  return static_cast<double>(read_unsigned(value, info(type).size));
}

// Returns the value's bytes at the type's full size. `name` serves only the error message; `t`
// loses its prefix along the way while `text` stays whole for that message.
std::string parse_literal(iec_type type, std::string_view text, std::string_view name) {
  std::string_view t = text;
  switch (type) {
    case iec_type::BOOL: {
      std::string u = upper(t);
      if (u == "TRUE" || u == "1") return std::string(1, '\1');
      if (u == "FALSE" || u == "0") return std::string(1, '\0');
      refuse(name, text, type);
    }
    case iec_type::TIME: {
      std::optional<int64_t> ns;
      bool too_long = false;
      // The prefix is required here: without it `ns` stays empty and the text is refused.
      if (strip_prefix(t, {"TIME#", "T#"})) ns = parse_duration(t, &too_long);
      if (too_long) refuse(name, text, type, "is out of range for a TIME");
      if (!ns) refuse(name, text, type);
      return time_bytes(*ns);
    }
    case iec_type::DATE: {
      std::optional<int64_t> days;
      if (strip_prefix(t, {"DATE#", "D#"})) days = parse_date_days(t);
      if (!days) refuse(name, text, type);
      return time_bytes(*days * 86400 * ns_per_s);
    }
    case iec_type::TOD: {
      std::optional<int64_t> ns;
      if (strip_prefix(t, {"TIME_OF_DAY#", "TOD#"})) ns = parse_clock(t);
      if (!ns) refuse(name, text, type);
      return time_bytes(*ns);
    }
    case iec_type::DT: {
      std::optional<int64_t> days, ns;
      size_t split = t.size() > 11 ? 10 : std::string_view::npos;
      // With the prefix gone, the date fills characters 0 to 9, a dash stands at 10 and the clock
      // starts at 11, as in 2024-01-31-12:30:00. The length is tested first, so index 10 exists.
      if (strip_prefix(t, {"DATE_AND_TIME#", "DT#"}) && t.size() > 11 && t[10] == '-') {
        days = parse_date_days(t.substr(0, split));
        ns = parse_clock(t.substr(11));
      }
      if (!days || !ns) refuse(name, text, type);
      return time_bytes(*days * 86400 * ns_per_s + *ns);
    }
    case iec_type::STRING: {
      std::optional<std::string> s = parse_iec_string(t);
      if (!s) refuse(name, text, type);
      return *s;
    }
    case iec_type::REAL:
    case iec_type::LREAL: return parse_real(type, text, name);
    default: return parse_integer(type, text, name);
  }
}
