#include "plc_trace.h"

#include <algorithm>

bool plc_trace::decode(const variable_table& table, const std::vector<uint32_t>& selected, const uint8_t* buffer,
                       uint32_t size) {
  rows = selected;
  offsets.clear();
  offsets.reserve(rows.size());
  uint32_t at = 0;
  for (uint32_t row : rows) {
    // The size is read from the value itself, so a byte must remain; a STRING of 3 characters
    // moves `at` by 4.
    if (at >= size) return false;
    offsets.push_back(at);
    at += static_cast<uint32_t>(iec_trace_size(table.row(row).type, buffer + at));
    if (at > size) return false;
  }
  if (at != size) return false;
  bytes.assign(buffer, buffer + size);
  return true;
}

const uint8_t* plc_trace::value(uint32_t row) const {
  auto it = std::lower_bound(rows.begin(), rows.end(), row);
  if (it == rows.end() || *it != row) return nullptr;
  return bytes.data() + offsets[static_cast<size_t>(it - rows.begin())];
}

std::shared_ptr<const plc_trace> plc_trace::with_values(const variable_table& table,
                                                        const std::map<uint32_t, std::string>& values) const {
  auto out = std::make_shared<plc_trace>();
  out->tick = tick;
  out->time_s = time_s;
  std::vector<uint32_t> all = rows;
  for (const auto& entry : values) all.push_back(entry.first);
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  for (uint32_t row : all) {
    auto given = values.find(row);
    const uint8_t* from = given != values.end() ? reinterpret_cast<const uint8_t*>(given->second.data()) : value(row);
    out->rows.push_back(row);
    out->offsets.push_back(static_cast<uint32_t>(out->bytes.size()));
    out->bytes.insert(out->bytes.end(), from, from + iec_trace_size(table.row(row).type, from));
  }
  return out;
}
