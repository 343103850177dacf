// The CSV form of traces, shared by `plc-host trace` and the web view:
// `tick,time_s,<NAME>...`, one row per trace, plain numbers. A trace made
// before a column was selected lacks it and leaves its cell empty;
// `plc-host trace` selects before it starts.
#pragma once

#include <string>
#include <vector>

#include "plc_trace.h"

struct named_variable {
  std::string name;  // as the user gave it (or its shortest unique suffix, for a glob)
  const plc_variable* row;
};

// Both end with a newline.
std::string trace_csv_header(const std::vector<named_variable>& columns);
std::string trace_csv_row(const plc_trace& trace, const std::vector<named_variable>& columns);
