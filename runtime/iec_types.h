// Variable cells, flag bits, TIME and STRING values, and the conventions that
// every program organisation unit (POU) follows. Shared by the application
// and the debugger.
//
// A cell is the value followed directly by its flag byte. The flag byte is
// where generated code and debugger meet: the debugger may change flags from
// another thread, so every flag access here is an atomic byte access; the
// generated code only needs to see either the old or the new bits.
#pragma once

#include <atomic>
#include <cstdint>

#include "PLC_Quelvarinto.h"  // iec_time
#include "tables/iec_type_codes.def"

typedef uint8_t iec_bool;  // 0 FALSE, 1 TRUE
typedef int8_t iec_sint;
typedef uint16_t iec_word;
typedef uint16_t iec_uint;

// Length (0 to 126) and 126 body bytes; no terminator inside the cell.
struct iec_string {
  uint8_t len;
  char body[126];
};
static_assert(sizeof(iec_string) == 127, "STRING is 127 bytes");

// Each IEC elementary type's value representation by name, as in
// iec_type_WORD::value_type.
#define IEC_TYPE_TRAITS(name, c_type, base, size) \
  struct iec_type_##name {                        \
    using value_type = c_type;                    \
  };
IEC_BASE_TYPES(IEC_TYPE_TRAITS)
#undef IEC_TYPE_TRAITS

// The characters in use; a length byte beyond the body (forced or damaged)
// never makes a reader leave it.
inline uint32_t string_length(const iec_string& text) {
  return text.len < sizeof text.body ? text.len : sizeof text.body;
}

template <typename T>
struct var_cell {
  T value;
  uint8_t flags;
};

constexpr uint8_t VAR_DEBUG_FLAG = 0x01;   // traced
constexpr uint8_t VAR_FORCE_FLAG = 0x02;   // forced: generated code does not store
constexpr uint8_t VAR_RETAIN_FLAG = 0x04;  // retained
constexpr uint8_t VAR_OUTPUT_FLAG = 0x08;  // reported for output references only

inline uint8_t flags_load(const uint8_t& flags) {
  return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(flags)).load(std::memory_order_relaxed);
}
inline void flags_or(uint8_t& flags, uint8_t bits) {
  std::atomic_ref<uint8_t>(flags).fetch_or(bits, std::memory_order_relaxed);
}
inline void flags_and(uint8_t& flags, uint8_t mask) {
  std::atomic_ref<uint8_t>(flags).fetch_and(mask, std::memory_order_relaxed);
}

template <typename T>
inline bool is_forced(const var_cell<T>& cell) {
  return flags_load(cell.flags) & VAR_FORCE_FLAG;
}

// The forced guard: generated code stores into a cell only while it is not forced.
template <typename T>
inline void guarded_store(var_cell<T>& cell, const T& value) {
  if (!is_forced(cell)) cell.value = value;
}

// Init convention: the initial value regardless of forcing; `retain` only
// ever adds the retain bit, init never clears a flag.
template <typename T>
inline void init_cell(var_cell<T>& cell, const T& value, iec_bool retain) {
  cell.value = value;
  if (retain) flags_or(cell.flags, VAR_RETAIN_FLAG);
}

// Enable prologue of a function block body: ENO := EN (guarded); the block's
// statements run only when this returns true.
inline bool block_enabled(const var_cell<iec_bool>& EN, var_cell<iec_bool>& ENO) {
  iec_bool enabled = EN.value ? 1 : 0;
  guarded_store(ENO, enabled);
  return enabled;
}

constexpr int32_t IEC_NSEC_PER_SEC = 1000000000;

// 32-bit arithmetic that wraps, as the seconds of a time do in 2038.
inline int32_t wrap_add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t wrap_sub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// Normalisation: each step at most once, both bounds strict.
inline iec_time time_normalize(iec_time t) {
  if (t.nsec < -IEC_NSEC_PER_SEC || (t.sec > 0 && t.nsec < 0)) {
    t.sec = wrap_sub(t.sec, 1);
    t.nsec += IEC_NSEC_PER_SEC;
  }
  if (t.nsec > IEC_NSEC_PER_SEC || (t.sec < 0 && t.nsec > 0)) {
    t.sec = wrap_add(t.sec, 1);
    t.nsec -= IEC_NSEC_PER_SEC;
  }
  return t;
}

// Field-wise 32-bit wrapping arithmetic, then one normalisation.
inline iec_time time_add(iec_time a, iec_time b) {
  return time_normalize({wrap_add(a.sec, b.sec), wrap_add(a.nsec, b.nsec)});
}
inline iec_time time_sub(iec_time a, iec_time b) {
  return time_normalize({wrap_sub(a.sec, b.sec), wrap_sub(a.nsec, b.nsec)});
}

// A time as one count of nanoseconds (exact: no 32-bit pair overflows it).
inline int64_t time_ns(iec_time t) { return int64_t{t.sec} * IEC_NSEC_PER_SEC + t.nsec; }

// a <= b. With non-negative seconds (every clock reading and time before
// 2038) by seconds, then nanoseconds, each a 32-bit difference, whatever
// the nanoseconds hold. Otherwise by the normalised difference a - b, taken
// wrapped to 32-bit seconds: the same order for normalised operands, and
// still right when the seconds' sign flips in 2038 while clock readings keep
// non-negative nanoseconds.
inline bool time_le(iec_time a, iec_time b) {
  if (a.sec >= 0 && b.sec >= 0) return a.sec != b.sec ? a.sec < b.sec : wrap_sub(a.nsec, b.nsec) <= 0;
  return time_ns(time_sub(a, b)) <= 0;
}

inline bool time_eq(iec_time a, iec_time b) { return a.sec == b.sec && a.nsec == b.nsec; }
