// CRC-32 (reflected, polynomial 0xEDB88320) computed bit by bit, for tests
// that check retain files and message checksums without the library's own
// table-driven code.
#pragma once

#include <cstddef>
#include <cstdint>

inline uint32_t test_crc32(const uint8_t* bytes, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}
