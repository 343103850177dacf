// The cycle's work lists.
//
// Copies of fixed size are planned as gathers: every piece knows its source
// and its offset in the output, so the pieces are grouped by size (1, 2, 4,
// 8 bytes, then any other) and each group is one tight loop, whatever the
// order of the types in the table. A traced STRING has a length known only
// when it is copied, so the trace is a sequence of segments, each a gather
// followed by at most one STRING; offsets are relative to the segment.
#include "plc_cycle_plan.h"

#include <cstring>

#include "app_interface.h"
#include "iec_types.h"
#include "plc_debugger.h"

namespace {

constexpr uint8_t FORCED_OUTPUT = VAR_FORCE_FLAG | VAR_OUTPUT_FLAG;
constexpr uint32_t STRING_TRACE_MAX = 1 + sizeof(iec_string::body);
constexpr uint32_t GROUPS = 5;  // 1, 2, 4, 8 bytes, other sizes

struct piece {
  const uint8_t* from;
  uint32_t at;
  uint32_t size;
};

// Pieces [end[k - 1], end[k]) of `pieces` are group k (end[-1] is begin).
struct gather {
  piece* pieces;
  uint32_t begin;
  uint32_t end[GROUPS];
  uint32_t length;  // bytes written
};

struct trace_segment {
  gather fixed;
  const iec_string* string;  // copied after the fixed pieces, or null
};

struct forced_output {
  const uint8_t* forced;
  uint8_t* real;
  uint32_t size;
};

// A traced row in table order; a STRING's size is 0 (its length is read when
// it is copied).
struct traced_row {
  const uint8_t* from;
  uint32_t size;
};

// The segments serve only selections whose longest trace fits the buffer;
// every traced piece then takes at least one byte of it, a STRING 127.
constexpr uint32_t TRACE_PIECES = sizeof debug_buffer;
constexpr uint32_t TRACE_SEGMENTS = sizeof debug_buffer / STRING_TRACE_MAX + 1;

struct {
  traced_row traced[PLAN_ROWS];
  uint32_t traced_count;
  bool trace_fits;  // the longest trace of the selection fits the buffer
  piece trace_pieces[TRACE_PIECES];
  trace_segment segments[TRACE_SEGMENTS];
  uint32_t segment_count;
  piece retained_pieces[PLAN_ROWS];
  gather retained;
  forced_output forced[PLAN_ROWS];
  uint32_t forced_count;
  piece scratch[PLAN_ROWS];  // for the builder, which runs on one thread at a time
} plan;

static_assert(TRACE_PIECES <= PLAN_ROWS, "the builder's scratch holds a trace");

uint32_t group_of(uint32_t size) {
  switch (size) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 2;
    case 8: return 3;
    default: return 4;
  }
}

// Builds a gather over pieces[begin, begin + count), given in output order
// with their sizes: assigns offsets, then sorts the pieces by group (stable).
void finish_gather(gather& g, piece* pieces, uint32_t begin, uint32_t count) {
  piece* in_order = plan.scratch;
  uint32_t at = 0, counts[GROUPS] = {};
  for (uint32_t i = 0; i < count; ++i) {
    in_order[i] = pieces[begin + i];
    in_order[i].at = at;
    at += in_order[i].size;
    counts[group_of(in_order[i].size)]++;
  }
  g = {pieces, begin, {}, at};
  uint32_t next[GROUPS], sum = begin;
  for (uint32_t k = 0; k < GROUPS; ++k) {
    next[k] = sum;
    sum += counts[k];
    g.end[k] = sum;
  }
  for (uint32_t i = 0; i < count; ++i) pieces[next[group_of(in_order[i].size)]++] = in_order[i];
}

template <typename T>
void gather_group(const piece* p, const piece* end, uint8_t* out) {
#pragma GCC unroll 4
  for (; p != end; ++p) {
    T value;
    memcpy(&value, p->from, sizeof value);
    memcpy(out + p->at, &value, sizeof value);
  }
}

void run_gather(const gather& g, uint8_t* out) {
  const piece* p = g.pieces;
  gather_group<uint8_t>(p + g.begin, p + g.end[0], out);
  gather_group<uint16_t>(p + g.end[0], p + g.end[1], out);
  gather_group<uint32_t>(p + g.end[1], p + g.end[2], out);
  gather_group<uint64_t>(p + g.end[2], p + g.end[3], out);
  for (const piece* q = p + g.end[3]; q != p + g.end[4]; ++q) memcpy(out + q->at, q->from, q->size);
}

struct row_view {
  const uint8_t* reported;
  uint8_t* real;
  uint8_t flags;
  uint32_t size;
  bool string;
};

row_view view(const debug_var_row* row) {
  void* real = nullptr;
  uint8_t flags = 0;
  void* reported = UnpackVar(row, &real, &flags);
  return {static_cast<const uint8_t*>(reported), static_cast<uint8_t*>(real), flags, TypeSize(row->type_code),
          type_code_base(row->type_code) == TYPE_CODE_STRING};
}

// The segments of the traced rows, once their longest trace is known to fit.
void build_segments(void) {
  uint32_t segment_begin = 0, next_piece = 0;
  auto close_segment = [&](const iec_string* string) {
    trace_segment& s = plan.segments[plan.segment_count++];
    finish_gather(s.fixed, plan.trace_pieces, segment_begin, next_piece - segment_begin);
    s.string = string;
    segment_begin = next_piece;
  };
  for (uint32_t i = 0; i < plan.traced_count; ++i) {
    const traced_row& t = plan.traced[i];
    if (t.size == 0)
      close_segment(reinterpret_cast<const iec_string*>(t.from));
    else
      plan.trace_pieces[next_piece++] = {t.from, 0, t.size};
  }
  close_segment(nullptr);
}

// A selection that may not fit: row by row, and a row that does not fit in
// what is left of the buffer is left out.
uint8_t* trace_checked(uint8_t* buffer) {
  uint8_t* at = buffer;
  for (uint32_t i = 0; i < plan.traced_count; ++i) {
    const traced_row& t = plan.traced[i];
    uint32_t count = t.size ? t.size : 1 + string_length(*reinterpret_cast<const iec_string*>(t.from));
    if (count > static_cast<size_t>(buffer + sizeof debug_buffer - at)) continue;
    memcpy(at, t.from, count);
    at += count;
  }
  return at;
}

}  // namespace

void cycle_plan_build(void) {
  plan.segment_count = 0;
  plan.forced_count = 0;
  plan.traced_count = 0;
  uint32_t retained = 0, longest_trace = 0;
  const uint32_t rows = dbgvardsc_count < PLAN_ROWS ? dbgvardsc_count : PLAN_ROWS;
  for (uint32_t i = 0; i < rows; ++i) {
    if (dbgvardsc[i].type_code == TYPE_CODE_SKIP) continue;
    row_view v = view(&dbgvardsc[i]);
    if (v.flags & VAR_DEBUG_FLAG) {
      plan.traced[plan.traced_count++] = {v.reported, v.string ? 0 : v.size};
      longest_trace += v.string ? STRING_TRACE_MAX : v.size;
      if ((v.flags & FORCED_OUTPUT) == FORCED_OUTPUT) plan.forced[plan.forced_count++] = {v.reported, v.real, v.size};
    }
    if (v.flags & VAR_RETAIN_FLAG) plan.retained_pieces[retained++] = {v.real, 0, v.size};
  }
  plan.trace_fits = longest_trace <= sizeof debug_buffer;
  if (plan.trace_fits) build_segments();
  finish_gather(plan.retained, plan.retained_pieces, 0, retained);
}

void cycle_plan_impose_forced(void) {
  for (uint32_t i = 0; i < plan.forced_count; ++i) {
    const forced_output& f = plan.forced[i];
    memmove(f.real, f.forced, f.size);
  }
}

uint8_t* cycle_plan_trace(uint8_t* buffer) {
  if (!plan.trace_fits) return trace_checked(buffer);
  uint8_t* at = buffer;
  for (uint32_t i = 0; i < plan.segment_count; ++i) {
    const trace_segment& s = plan.segments[i];
    run_gather(s.fixed, at);
    at += s.fixed.length;
    if (s.string) {
      uint32_t count = 1 + string_length(*s.string);
      memcpy(at, s.string, count);
      at += count;
    }
  }
  return at;
}

void cycle_plan_snapshot(uint8_t* out) { run_gather(plan.retained, out); }
