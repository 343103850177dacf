// The program's sequence of OUT_T, OUT_GAP and OUT_F, cycle by cycle.
#pragma once

#include <cstdint>
#include <ostream>

#include "iec_types.h"

struct words {
  iec_word t, gap, f;
  bool operator==(const words&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const words& w) {
  return os << "OUT_T " << w.t << " OUT_GAP " << w.gap << " OUT_F " << w.f;
}

constexpr uint32_t hold_cycles = 151;  // 3 s of TOF0/TOF2 after the cycle of the pulse
constexpr uint32_t gap_cycles = 51;    // 1 s of TOF1

// The words in cycle n (from 1): a hold phase, the gap, one cycle with all
// words 0; the next phase takes the other branch unless `alternating` is
// false.
inline words expected_words(uint32_t n, uint32_t gap, bool alternating) {
  const uint32_t half = hold_cycles + gap + 1;
  uint32_t k = (n - 1) % (alternating ? 2 * half : half);
  bool branch_f = k >= half;
  k %= half;
  if (k < hold_cycles) return branch_f ? words{0, 0, 0xFFFF} : words{0xFFFF, 0, 0};
  if (k < hold_cycles + gap) return {0, 0xFFFF, 0};
  return {0, 0, 0};
}
