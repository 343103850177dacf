// What each message of a test's writers waited for, noted through the log's
// reservation hook, and the one case in which a lapper rightly refuses a
// record that turns out intact.
//
// A writer's slot shows the range it attempts before its exchange, and a
// lapper cannot tell an attempt about to fail from a reservation whose
// bytes are still to come. So a writer held up in its reservation while
// others reserve a whole ring of bytes makes the records that lap its
// attempt refuse themselves, though it never stores into them.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "plc_log.h"

struct log_reservation {
  uint8_t level;
  uint32_t count_at_call, index, record;
};

inline thread_local uint32_t last_reserved_index;
inline void note_reserved_index(uint8_t, uint32_t index) { last_reserved_index = index; }

// Logs through LogMessage and says what the message waited for. Needs
// plc_log_reserved_hook = note_reserved_index.
inline log_reservation log_noting_reservation(uint8_t level, const void* text, uint32_t length) {
  uint32_t count = GetLogCount(level);
  LogMessage(level, static_cast<const char*>(text), length);
  return {level, count, last_reserved_index, length + LOG_HEADER_SIZE};
}

// Whether, when record `index` of `level` was reserved, a writer was still
// reserving whose call came more than a ring of bytes before that record's
// end. Records not noted count as empty, so the bytes are never
// overestimated.
inline bool laps_a_held_up_writer(const std::vector<log_reservation>& noted, uint8_t level, uint32_t index) {
  std::map<uint32_t, uint32_t> record_of;
  for (const log_reservation& r : noted)
    if (r.level == level) record_of[r.index] = r.record;
  for (const log_reservation& x : noted) {
    if (x.level != level || x.count_at_call >= index || index >= x.index) continue;
    uint64_t bytes = 0;
    for (auto r = record_of.lower_bound(x.count_at_call); r != record_of.end() && r->first <= index; ++r)
      bytes += r->second;
    if (bytes > LOG_RING_SIZE) return true;
  }
  return false;
}
