/*
 * Builds the header and the rows of a trace CSV; both calls need the same columns in the same
 * order, or values land under the wrong names.
 */
#include "trace_csv.h"

#include <fmt/format.h>

#include "iec_value.h"

std::string trace_csv_header(const std::vector<named_variable>& columns) {
  std::string line = "tick,time_s";
  for (const named_variable& c : columns) line += "," + c.name;
  return line + "\n";
}

std::string trace_csv_row(const plc_trace& trace, const std::vector<named_variable>& columns) {
  std::string line = fmt::format("{},{}", trace.tick, trace.time_s);
  for (const named_variable& c : columns) {
    // Added before the lookup, so a missing value still keeps its cell.
    line += ",";
    if (const uint8_t* v = trace.value(c.row->index)) line += format_plain(c.row->type, v);
  }
  return line + "\n";
}
