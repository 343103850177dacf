// The cycle's work lists.
//
// Copies of fixed size are planned as gathers: every piece knows its source
// and its offset in the output, so the pieces are grouped by size (1, 2, 4,
// 8 bytes, then any other) and each group of 1 to 8 bytes is copied in
// rounds of sixteen pieces, whatever the order of the types in the table. A
// traced STRING has a length known only when it is copied, so the trace is a
// sequence of segments, each a gather followed by at most one STRING;
// offsets are relative to the segment.
#include "plc_cycle_plan.h"

#include <cstring>

#include "app_interface.h"
#include "iec_types.h"
#include "plc_debugger.h"

namespace {

constexpr uint8_t FORCED_OUTPUT = VAR_FORCE_FLAG | VAR_OUTPUT_FLAG;
constexpr uint32_t STRING_TRACE_MAX = 1 + sizeof(iec_string::body);
constexpr uint32_t GROUPS = 5;  // 1, 2, 4, 8 bytes, other sizes
constexpr uint32_t ROUND = 16;  // pieces copied between two tests of a group's end

struct piece {
  const uint8_t* from;
  uint32_t at;
  uint32_t size;
};

// A group of one size, copied in rounds; the first round is short and takes
// the `first` pieces before first_end (their count modulo ROUND).
struct group {
  const piece* first_end;
  const piece* end;
  uint32_t first;
};

struct gather {
  group sized[GROUPS - 1];
  const piece* other_begin;  // the pieces of other sizes, to `other_end`
  const piece* other_end;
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
  g.length = at;
  uint32_t next[GROUPS], sum = begin;
  for (uint32_t k = 0; k < GROUPS; ++k) {
    next[k] = sum;
    sum += counts[k];
  }
  for (uint32_t k = 0; k < GROUPS - 1; ++k) {
    const piece* group_begin = pieces + next[k];
    g.sized[k] = {group_begin + counts[k] % ROUND, group_begin + counts[k], counts[k] % ROUND};
  }
  g.other_begin = pieces + next[GROUPS - 1];
  g.other_end = pieces + sum;
  for (uint32_t i = 0; i < count; ++i) pieces[next[group_of(in_order[i].size)]++] = in_order[i];
}

template <typename T>
void copy_piece(const piece& p, uint8_t* out) {
  T value;
  memcpy(&value, p.from, sizeof value);
  memcpy(out + p.at, &value, sizeof value);
}

// A Duff's device: the switch enters the first round part-way, and every
// round then ends with the one test of the group's end.
static_assert(ROUND == 16, "a case for each piece of a round");
template <typename T>
void gather_group(const group& g, uint8_t* out) {
  const piece* p = g.first_end;
  switch (g.first % ROUND) {
    case 0:
      while (p != g.end) {
        p += ROUND;
        copy_piece<T>(p[-16], out);
        [[fallthrough]];
        case 15: copy_piece<T>(p[-15], out); [[fallthrough]];
        case 14: copy_piece<T>(p[-14], out); [[fallthrough]];
        case 13: copy_piece<T>(p[-13], out); [[fallthrough]];
        case 12: copy_piece<T>(p[-12], out); [[fallthrough]];
        case 11: copy_piece<T>(p[-11], out); [[fallthrough]];
        case 10: copy_piece<T>(p[-10], out); [[fallthrough]];
        case 9: copy_piece<T>(p[-9], out); [[fallthrough]];
        case 8: copy_piece<T>(p[-8], out); [[fallthrough]];
        case 7: copy_piece<T>(p[-7], out); [[fallthrough]];
        case 6: copy_piece<T>(p[-6], out); [[fallthrough]];
        case 5: copy_piece<T>(p[-5], out); [[fallthrough]];
        case 4: copy_piece<T>(p[-4], out); [[fallthrough]];
        case 3: copy_piece<T>(p[-3], out); [[fallthrough]];
        case 2: copy_piece<T>(p[-2], out); [[fallthrough]];
        case 1: copy_piece<T>(p[-1], out);
      }
  }
}

void run_gather(const gather& g, uint8_t* out) {
  gather_group<uint8_t>(g.sized[0], out);
  gather_group<uint16_t>(g.sized[1], out);
  gather_group<uint32_t>(g.sized[2], out);
  gather_group<uint64_t>(g.sized[3], out);
  for (const piece* q = g.other_begin; q != g.other_end; ++q) memcpy(out + q->at, q->from, q->size);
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

// Only the last segment has no STRING.
uint8_t* cycle_plan_trace(uint8_t* buffer) {
  if (!plan.trace_fits) return trace_checked(buffer);
  uint8_t* at = buffer;
  for (const trace_segment* s = plan.segments;; ++s) {
    run_gather(s->fixed, at);
    at += s->fixed.length;
    if (!s->string) return at;
    uint32_t count = 1 + string_length(*s->string);
    memcpy(at, s->string, count);
    at += count;
  }
}

void cycle_plan_snapshot(uint8_t* out) { run_gather(plan.retained, out); }
