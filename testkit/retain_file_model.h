// The retain file format as tests and fuzz targets see it, written apart
// from the library: data size, identity size, identity bytes, data, CRC-32.
// A file is valid for a build when it is exactly 12 + H + D bytes, its
// trailer is the CRC-32 of the bytes before it and it carries the build's
// identity.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "crc32.h"

using retain_bytes = std::vector<uint8_t>;

// The identity bytes of a PLC_ID text: one per pair of characters, each pair
// read alone with "%02X"; a pair that does not scan gives 0.
inline retain_bytes retain_identity(const char* plc_id) {
  retain_bytes id;
  size_t n = plc_id ? strlen(plc_id) / 2 : 0;
  for (size_t i = 0; i < n; ++i) {
    char pair[3] = {plc_id[2 * i], plc_id[2 * i + 1], '\0'};
    unsigned value = 0;
    sscanf(pair, "%02X", &value);
    id.push_back(static_cast<uint8_t>(value));
  }
  return id;
}

inline void retain_put_le32(retain_bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline uint32_t retain_get_le32(const uint8_t* at) {
  return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
}

inline retain_bytes retain_file_image(const retain_bytes& id, const retain_bytes& data) {
  retain_bytes out;
  retain_put_le32(out, static_cast<uint32_t>(data.size()));
  retain_put_le32(out, static_cast<uint32_t>(id.size()));
  out.insert(out.end(), id.begin(), id.end());
  out.insert(out.end(), data.begin(), data.end());
  retain_put_le32(out, test_crc32(out.data(), out.size()));
  return out;
}

// The data region of `file` when it is valid for identity `id` and a data
// region of `data_size` bytes.
inline std::optional<retain_bytes> retain_file_data(const retain_bytes& file, const retain_bytes& id,
                                                    size_t data_size) {
  if (file.size() != 12 + id.size() + data_size) return std::nullopt;
  if (retain_get_le32(file.data() + file.size() - 4) != test_crc32(file.data(), file.size() - 4)) return std::nullopt;
  if (retain_get_le32(file.data() + 4) != id.size() || !std::equal(id.begin(), id.end(), file.begin() + 8))
    return std::nullopt;
  return retain_bytes(file.begin() + 8 + static_cast<long>(id.size()), file.end() - 4);
}
