/*
 * Parses a trigger condition once into a variable, a kind and, for comparisons, an operand in the
 * variable's own memory form, then tests it against traces. Text without an operator character is
 * read as an edge, anything else as a comparison. Comparisons look at one trace alone, while edges
 * remember the last value seen, so holds() must be given the traces in order.
 */
#include "trigger.h"

#include <fmt/format.h>

#include <cstring>

#include "host_error.h"

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Lets edges work on numbers as well as BOOL: any value other than 0 counts as set, and a type
// without a numeric value counts as not set.
bool is_set(iec_type type, const uint8_t* value) {
  std::optional<double> n = numeric_value(type, value);
  return n && *n != 0;
}

}  // namespace

trace_trigger::trace_trigger(const variable_table& table, std::string_view condition) {
  std::string_view text = trim(condition);
  size_t op_at = text.find_first_of("<>=!");
  if (op_at == std::string_view::npos) {
    size_t space = text.rfind(' ');
    std::string_view edge = space == std::string_view::npos ? "" : text.substr(space + 1);
    if (edge != "rising" && edge != "falling")
      throw usage_error(fmt::format("--trigger '{}': expected NAME rising, NAME falling or NAME OP VALUE", condition));
    row_ = &table.resolve(trim(text.substr(0, space)));
    kind_ = edge == "rising" ? kind::rising : kind::falling;
    if (row_->type == iec_type::STRING)
      throw usage_error(fmt::format("--trigger '{}': a STRING has no edges", condition));
    return;
  }
  std::string_view name = trim(text.substr(0, op_at));
  std::string_view rest = text.substr(op_at);
  // Two-character operators come first. Otherwise `X <= 5` would match `<` and leave `= 5` to be
  // parsed as the literal.
  static constexpr std::pair<const char*, kind> ops[] = {
      {"<>", kind::not_equal}, {"!=", kind::not_equal}, {"<=", kind::less_equal}, {">=", kind::greater_equal},
      {"=", kind::equal},      {"<", kind::less},       {">", kind::greater}};
  bool found = false;
  for (auto [symbol, k] : ops) {
    if (rest.substr(0, std::strlen(symbol)) == symbol) {
      kind_ = k;
      rest.remove_prefix(std::strlen(symbol));
      found = true;
      break;
    }
  }
  if (!found || name.empty() || trim(rest).empty())
    throw usage_error(fmt::format("--trigger '{}': expected NAME OP VALUE with OP one of = <> < <= > >=", condition));
  row_ = &table.resolve(name);
  operand_ = parse_literal(row_->type, trim(rest), name);
  bool ordering = kind_ != kind::equal && kind_ != kind::not_equal;
  if (row_->type == iec_type::STRING && ordering)
    throw usage_error(fmt::format("--trigger '{}': a STRING compares only with = and <>", condition));
}

bool trace_trigger::compare(const uint8_t* value) const {
  const uint8_t* operand = reinterpret_cast<const uint8_t*>(operand_.data());
  if (row_->type == iec_type::STRING) {
    bool same = std::memcmp(value, operand, iec_trace_size(iec_type::STRING, operand)) == 0;
    return (kind_ == kind::equal) == same;
  }
  double a = *numeric_value(row_->type, value), b = *numeric_value(row_->type, operand);
  switch (kind_) {
    case kind::equal: return a == b;
    case kind::not_equal: return a != b;
    case kind::less: return a < b;
    case kind::less_equal: return a <= b;
    case kind::greater: return a > b;
    case kind::greater_equal: return a >= b;
    default: return false;
  }
}

bool trace_trigger::holds(const plc_trace& trace) {
  const uint8_t* value = trace.value(row_->index);
  // A trace without the variable leaves was_set_ alone, so the next edge is judged against the
  // last trace that had it.
  if (!value) return false;
  if (kind_ != kind::rising && kind_ != kind::falling) return compare(value);
  bool now = is_set(row_->type, value);
  std::optional<bool> before = was_set_;
  was_set_ = now;
  // The first value can never be an edge, as nothing precedes it. For the values 0, 5, 7 `rising`
  // holds only at 5, because 7 follows a value already set.
  return before && (kind_ == kind::rising ? !*before && now : *before && !now);
}
