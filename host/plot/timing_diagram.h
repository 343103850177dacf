// A timing diagram of a trace as SVG: one lane per variable, BOOLs as logic
// levels, other values as steps labelled with their values, a time axis in
// seconds, forced variables marked, a trace trigger as a line across.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "iec_value.h"

struct plot_lane {
  std::string name;
  std::optional<iec_type> type;    // unknown without the trace's settings
  std::string forced;              // the forced value as a literal; empty when not forced
  std::vector<std::string> cells;  // one per row, as in the CSV
};

struct plot_data {
  std::string title;
  std::vector<uint32_t> ticks;
  std::vector<double> time_s;
  std::vector<plot_lane> lanes;
  std::string trigger;                   // the condition; empty without one
  std::optional<double> trigger_time_s;  // the row where it held
};

std::string render_timing_diagram(const plot_data& data);
