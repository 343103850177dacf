/*
 * Turns the core's variables, traces, statistics and logs into the JSON the API sends. Most
 * functions build a json object for the caller to dump, while values_body appends finished text
 * through append_value, append_raw and append_string. Both ways must give the same text for the
 * same data, so key order and escapes in the handwritten path follow the library's. Literals,
 * STRING contents and log texts pass through utf8_escaped first, because dump() throws on invalid
 * UTF-8 and append_string does not check for it.
 */
#include "json_views.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

json variables_json(const variable_table& table) {
  // Made an array explicitly, so an empty table gives [] and not null.
  json rows = json::array();
  for (const plc_variable& v : table.rows())
    rows.push_back({{"index", v.index}, {"path", v.path}, {"type", iec_type_name(v.type)}, {"retained", v.retained}});
  return rows;
}

namespace {

std::string literal_text(iec_type type, const uint8_t* value) { return utf8_escaped(format_literal(type, value)); }

// Valid UTF-8 as a JSON string, escaped as dump() escapes it; the runs
// between escapes are copied whole.
void append_string(std::string& out, std::string_view text) {
  out += '"';
  // `run` marks the first byte not yet copied. For a"b the quote at index 1 copies "a", sets run
  // to 2 and adds the escape; the append after the loop copies "b".
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up pass unchanged, since multi-byte UTF-8 needs no escape in JSON.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
    }
  }
  out.append(text.substr(run));
  out += '"';
}

// An integer that dump() writes back as it is: no sign on zero, no leading
// zero, and few enough digits to fit any integer type.
bool is_plain_integer(std::string_view text) {
  bool negative = text.starts_with('-');
  std::string_view digits = text.substr(negative ? 1 : 0);
  // Eighteen digits stay below the 64-bit signed limit of about 9.2e18. "0" and "-15" pass; "-0"
  // does not and goes through the parser.
  if (digits.empty() || digits.size() > 18 || (digits[0] == '0' && (negative || digits.size() > 1))) return false;
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The value as a number (a STRING: its text); integers, the common case, as
// they are, anything else through the parser, so the text stays dump()'s.
void append_raw(std::string& out, iec_type type, const uint8_t* value) {
  // A STRING's first byte is its length and the text follows, so no terminator is looked for.
  if (type == iec_type::STRING) {
    append_string(out, utf8_escaped(std::string_view(reinterpret_cast<const char*>(value + 1), value[0])));
    return;
  }
  // Text that is not a plain integer is parsed and dumped again, so "1.50" leaves as 1.5. The
  // false argument makes the parser report bad input without throwing.
  std::string plain = format_plain(type, value);
  if (is_plain_integer(plain))
    out += plain;
  else
    out += json::parse(plain, nullptr, false).dump();
}

void append_value(std::string& out, const named_variable& v, const plc_trace* trace,
                  const std::map<uint32_t, std::string>& forced) {
  // Null both without a trace and when the trace lacks this row; raw and value then become null
  // together.
  const uint8_t* value = trace ? trace->value(v.row->index) : nullptr;
  // Keys are written in alphabetical order, as the library's sorted objects dump them. A new key
  // must go in at its sorted place.
  out += forced.contains(v.row->index) ? R"({"forced":true,"name":)" : R"({"forced":false,"name":)";
  append_string(out, v.name);
  out += R"(,"path":)";
  append_string(out, v.row->path);
  out += R"(,"raw":)";
  if (value)
    append_raw(out, v.row->type, value);
  else
    out += "null";
  out += R"(,"type":)";
  append_string(out, iec_type_name(v.row->type));
  out += R"(,"value":)";
  if (value)
    append_string(out, literal_text(v.row->type, value));
  else
    out += "null";
  out += '}';
}

}  // namespace

std::string values_body(const plc_trace* trace, const std::vector<named_variable>& names,
                        const std::map<uint32_t, std::string>& forced) {
  // Doubled braces stand for single ones only in the string given to fmt::format; the other is
  // used as it is.
  std::string out = trace ? fmt::format(R"({{"tick":{},"values":[)", trace->tick) : R"({"tick":null,"values":[)";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    append_value(out, names[i], trace, forced);
  }
  out += "]}";
  return out;
}

json trace_event_json(const plc_trace& trace, const std::vector<named_variable>& names) {
  json values = json::object(), raw = json::object();
  // Both objects are keyed by name, so of two entries with the same name the later one remains.
  for (const named_variable& v : names) {
    const uint8_t* value = trace.value(v.row->index);
    // A missing row and a value with no numeric form both end as null in `raw`, but only the
    // missing row is null in `values`.
    std::optional<double> number = value ? numeric_value(v.row->type, value) : std::nullopt;
    values[v.name] = value ? json(literal_text(v.row->type, value)) : json();
    raw[v.name] = number ? json(*number) : json();
  }
  return {{"tick", trace.tick}, {"time", trace.time_s}, {"values", std::move(values)}, {"raw", std::move(raw)}};
}

json stats_json(const PLC_CycleStats& s) {
  return {{"cycles", s.cycles},
          {"overruns", s.overruns},
          {"latency_min_ns", s.latency_min_ns},
          {"latency_max_ns", s.latency_max_ns},
          {"latency_mean_ns", s.latency_mean_ns},
          {"exec_min_ns", s.exec_min_ns},
          {"exec_max_ns", s.exec_max_ns},
          {"exec_mean_ns", s.exec_mean_ns}};
}

json log_json(const log_event& e) {
  // Seconds and nanoseconds join into one number: sec 12 and nsec 500000000 give 12.5.
  return {{"level", e.level},
          {"index", e.index},
          {"tick", e.tick},
          {"time", static_cast<double>(e.sec) + static_cast<double>(e.nsec) / 1e9},
          {"text", utf8_escaped(e.text)}};
}

json forced_json(const host_core& core) {
  json out = json::array();
  for (const auto& [row, value] : core.forced()) {
    // The forced map is keyed by row index and holds the value's raw bytes, so the type needed to
    // format them comes from the variable table.
    const plc_variable& v = core.variables().row(row);
    out.push_back({{"name", core.variables().short_name(v)},
                   {"path", v.path},
                   {"value", literal_text(v.type, reinterpret_cast<const uint8_t*>(value.data()))}});
  }
  return out;
}

namespace {

// Length of the valid UTF-8 sequence at text[i], or 0.
size_t utf8_sequence(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  // Leads 0x80 to 0xC1 give 0: they are continuation bytes or could only start overlong two-byte
  // forms.
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  // The size test comes before the continuation bytes are read, so a sequence cut off at the end
  // is refused without reading past the text.
  if (length == 0 || lead > 0xF4 || i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k)
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  // Length is at least 2 here, so this byte exists.
  unsigned char second = byte(i + 1);
  // Overlong forms, UTF-16 surrogates and code points past U+10FFFF.
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
      (lead == 0xF4 && second > 0x8F))
    return 0;
  return length;
}

}  // namespace

std::string utf8_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A bad byte advances by one only, so valid text right after it survives: C3 28 becomes \xC3
  // followed by "(".
  for (size_t i = 0; i < text.size();) {
    size_t length = utf8_sequence(text, i);
    if (length == 0) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    out.append(text, i, length);
    i += length;
  }
  return out;
}
