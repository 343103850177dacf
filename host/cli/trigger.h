// A trace trigger: `NAME rising`, `NAME falling`, or `NAME OP VALUE` with OP
// one of = <> != < <= > >= and VALUE a literal of the variable's type.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "plc_trace.h"
#include "variable_table.h"

class trace_trigger {
 public:
  // Throws a usage error naming the bad part.
  trace_trigger(const variable_table& table, std::string_view condition);

  const plc_variable& row() const { return *row_; }
  // Feeds the traces in order: true for the first one in which the
  // condition holds (an edge needs the trace before it).
  bool holds(const plc_trace& trace);

 private:
  enum class kind { rising, falling, equal, not_equal, less, less_equal, greater, greater_equal };
  bool compare(const uint8_t* value) const;

  const plc_variable* row_;
  kind kind_;
  std::string operand_;  // the VALUE in memory form
  std::optional<bool> was_set_;
};
