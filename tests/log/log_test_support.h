// Shared by the log tests: reading a message back whole, and raw ring bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plc_log.h"

// What GetLogMessage returned and wrote; outputs it left alone keep the
// sentinels below.
struct log_read {
  uint32_t result;
  std::string copied;  // the first `capacity` bytes of dest
  uint32_t tick;
  int32_t sec;
  int32_t nsec;
};

constexpr char DEST_SENTINEL = '\x5a';
constexpr uint32_t TICK_SENTINEL = 0xDEADBEEF;
constexpr int32_t TIME_SENTINEL = -7;

inline log_read read_log(uint8_t level, uint32_t index, uint32_t capacity = LOG_RING_SIZE) {
  std::vector<char> dest(capacity + 1, DEST_SENTINEL);
  log_read r{0, {}, TICK_SENTINEL, TIME_SENTINEL, TIME_SENTINEL};
  r.result = GetLogMessage(level, index, dest.data(), capacity, &r.tick, &r.sec, &r.nsec);
  r.copied.assign(dest.data(), capacity + 1);
  return r;
}

inline bool untouched(const log_read& r) {
  return r.result == 0 && r.tick == TICK_SENTINEL && r.sec == TIME_SENTINEL && r.nsec == TIME_SENTINEL &&
         r.copied.find_first_not_of(DEST_SENTINEL) == std::string::npos;
}

inline std::string ring_bytes(uint8_t level, uint32_t at, uint32_t n) {
  std::string out;
  for (uint32_t i = 0; i < n; ++i) out += static_cast<char>(LogBuff[level][(at + i) & LOG_RING_MASK]);
  return out;
}

// The halves of the level's cursor as a host reads it: the ring offset at
// which the next record begins, and the count.
inline uint32_t cursor_offset(uint8_t level) { return static_cast<uint32_t>(LogCursor[level]); }
inline uint32_t cursor_count(uint8_t level) {
  return static_cast<uint32_t>(static_cast<uint64_t>(LogCursor[level]) >> 32);
}
