// One trace as the host keeps it: the cycle's tick and the values of the
// selected rows, split by their types.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "variable_table.h"

struct plc_trace {
  uint32_t tick = 0;
  // Seconds since the PLC's start: tick times the configured tick period.
  double time_s = 0;
  std::vector<uint32_t> rows;     // the selected rows, in index order
  std::vector<uint32_t> offsets;  // where each row's value begins in bytes
  std::vector<uint8_t> bytes;

  // Splits a trace buffer made with `rows` selected; false when its size does
  // not agree with the selection.
  bool decode(const variable_table& table, const std::vector<uint32_t>& selected, const uint8_t* buffer, uint32_t size);
  // The value of a row, in the trace's form; null when the row is not in it.
  const uint8_t* value(uint32_t row) const;
  // A copy with the rows of `values` (each in its memory form) holding those
  // values, added where this trace lacks them.
  std::shared_ptr<const plc_trace> with_values(const variable_table& table,
                                               const std::map<uint32_t, std::string>& values) const;
};

using trace_ptr = std::shared_ptr<const plc_trace>;
