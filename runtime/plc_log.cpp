// Log rings: writers reserve room with one compare-exchange on the level's
// cursor and then copy; readers walk back from the newest header without a
// lock and check afterwards that what they copied was not overwritten.
//
// Every ring byte is accessed atomically (byte-wise, or as whole aligned
// words inside one record's range), so writers and readers never race, and
// a word store never touches a neighbouring record's bytes. Writers store
// with release, readers load with acquire. Mixed byte and word accesses to
// the same bytes rely on the hardware keeping them coherent, as every
// target of this library does. Per level, besides the cursor: the activity
// word (writers started, high half; writers in flight, low half; changed
// only by read-modify-writes), the longest record reserved since the last
// reset, and the hidden mark (records below this index are refused). Bytes
// reserved between two cursor values are known from their offsets when
// they are under a ring: sure when one record or fewer lies between, or
// their count times the longest record stays under a ring.
//
// Writer (LogMessage), in this order:
//  W1 adds one to both halves of the activity word (acquire: a writer that
//     finished before has its stores ordered before ours);
//  W2 reserves with AtomicCompareExchange64 (acq_rel), raising the longest
//     record to this one (relaxed) before each attempt; the release
//     publishes W1 and that to whoever reads this cursor value or a later
//     one (and a reset between attempts cannot clear it behind us);
//  W3 stores the text, then header words 1-4, then msg_index: whoever sees a
//     byte of msg_index sees the rest of the record, and whoever sees any
//     byte of it sees W2 (each store is a release);
//  W4 if no writer was in flight at W1 and none started since, one
//     compare-exchange (acq_rel) of the activity word from what W1 left
//     takes the writer out of flight: no other store met ours. Otherwise:
//  W5 reads the cursor by a read-modify-write (acq_rel). A writer that
//     reserves after it synchronises with it, so W3 comes before each of its
//     stores; any other writer whose stores met ours is in the value read,
//     with its W1 and W2 visible. If the reservations after ours may reach
//     our range one ring later (their bytes not sure to be under a ring, or
//     over a ring with ours), W3 may have landed late on their records: the
//     hidden mark is raised to the count read (release);
//  W6 takes one off the in-flight half (release): the record is complete.
//
// Reader (GetLogMessage), in this order:
//  R1 loads the reset sequence (acquire); odd: a reset runs, 0 for now;
//  R2 loads the cursor, then the activity word (both acquire). By W2 the
//     word covers every writer whose reservation is in the cursor; none in
//     flight means all of them passed W4 or W6 (read-modify-writes all, so
//     the load synchronises with each): every record reserved is complete,
//     the walk below is exact, and the hidden mark (acquire) is current.
//     Writers in flight: 0 for now, ask again;
//  R3 walks back to the record, which must lie wholly within the last ring
//     of bytes reserved, and copies its text (acquire) to a local buffer;
//  R4 reloads the cursor (acquire), then the reset sequence. A writer whose
//     bytes R3 saw did W2 before, so it is in this cursor, with its raise of
//     the longest record visible. If the cursor moved, the bytes reserved
//     since R2 (refused when not sure to be under a ring) plus the record's
//     distance from the R2 cursor must stay within a ring. Reserved ranges
//     count whether or not their writers have finished; no header is read,
//     as the oldest may be changing. Only then are dest and the outputs
//     written.
//
// Reset (ResetLogCount): turns the reset sequence odd (acq_rel); per level,
// loads the cursor and the activity word (acquire) until no writer is in
// flight, clears the hidden mark and the longest record, and swaps that
// cursor value for zero (acq_rel; a reservation in between makes it fail,
// and it tries again); then makes the sequence even (release). No writer
// that reserved before the reset is still copying when the first one after
// it reserves, so no bytes land late on records logged after a reset.
// Writers never wait for it; it waits for writers, each for one copy.
//
// So a writer stalled inside its copy keeps its level unreadable (0: ask
// again) and ResetLogCount waiting until it resumes; and records it may have
// overwritten late, if others filled a whole ring meanwhile, stay refused.
#include "plc_log.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "byte_order.h"
#include "plc_clock.h"
#include "plc_sync.h"

alignas(64) uint8_t LogBuff[LOG_LEVELS][LOG_RING_SIZE];
alignas(64) int64_t LogCursor[LOG_LEVELS];

namespace {

// The activity word changes with every message; the rest is read-mostly and
// kept off its cache line.
struct alignas(64) level_state {
  alignas(8) uint64_t activity;  // writers started (high half), in flight (low half)
  alignas(64) uint32_t longest_record;  // longest record reserved since the last reset
  uint32_t hidden_below;                // records below this index may carry late bytes
};
level_state levels[LOG_LEVELS];
// Odd while a reset runs; advanced by two per reset.
alignas(64) uint32_t reset_sequence;

const char too_big_text[] = "Logging error : message too big";
static_assert(sizeof(too_big_text) == 32, "the error text is logged with its NUL");

using ring_word = uintptr_t;
constexpr uintptr_t WORD_SIZE = sizeof(ring_word);

constexpr uint64_t ONE_STARTED = uint64_t{1} << 32;
constexpr uint64_t ONE_IN_FLIGHT = 1;
std::atomic_ref<uint64_t> activity(uint8_t level) { return std::atomic_ref<uint64_t>(levels[level].activity); }
uint32_t writers_in_flight(uint64_t activity) { return static_cast<uint32_t>(activity); }
std::atomic_ref<uint32_t> longest_record(uint8_t level) {
  return std::atomic_ref<uint32_t>(levels[level].longest_record);
}
std::atomic_ref<uint32_t> hidden_below(uint8_t level) {
  return std::atomic_ref<uint32_t>(levels[level].hidden_below);
}
std::atomic_ref<uint32_t> resets() { return std::atomic_ref<uint32_t>(reset_sequence); }
std::atomic_ref<int64_t> cursor_of(uint8_t level) { return std::atomic_ref<int64_t>(LogCursor[level]); }

uint32_t cursor_offset(int64_t cursor) { return static_cast<uint32_t>(cursor); }
uint32_t cursor_count(int64_t cursor) { return static_cast<uint32_t>(static_cast<uint64_t>(cursor) >> 32); }
int64_t make_cursor(uint32_t offset, uint32_t count) {
  return static_cast<int64_t>(static_cast<uint64_t>(count) << 32 | offset);
}

bool word_aligned(const uint8_t* p) { return reinterpret_cast<uintptr_t>(p) % WORD_SIZE == 0; }
std::atomic_ref<uint8_t> byte_at(uint8_t* p) { return std::atomic_ref<uint8_t>(*p); }
std::atomic_ref<ring_word> word_at(uint8_t* p) {
  return std::atomic_ref<ring_word>(*reinterpret_cast<ring_word*>(p));
}

// One contiguous piece of a ring: bytes up to the first word boundary, whole
// words, then the remaining bytes.
void store_piece(uint8_t* dst, const uint8_t* src, uint32_t n) {
  for (; n > 0 && !word_aligned(dst); --n) byte_at(dst++).store(*src++, std::memory_order_release);
  for (; n >= WORD_SIZE; n -= WORD_SIZE, dst += WORD_SIZE, src += WORD_SIZE) {
    ring_word w;
    memcpy(&w, src, WORD_SIZE);
    word_at(dst).store(w, std::memory_order_release);
  }
  for (; n > 0; --n) byte_at(dst++).store(*src++, std::memory_order_release);
}

void load_piece(uint8_t* dst, uint8_t* src, uint32_t n) {
  for (; n > 0 && !word_aligned(src); --n) *dst++ = byte_at(src++).load(std::memory_order_acquire);
  for (; n >= WORD_SIZE; n -= WORD_SIZE, dst += WORD_SIZE, src += WORD_SIZE) {
    ring_word w = word_at(src).load(std::memory_order_acquire);
    memcpy(dst, &w, WORD_SIZE);
  }
  for (; n > 0; --n) *dst++ = byte_at(src++).load(std::memory_order_acquire);
}

// `n` bytes at ring offset `at`, continuing at offset 0 past the ring's end.
void ring_store(uint8_t* ring, uint32_t at, const uint8_t* src, uint32_t n) {
  uint32_t first = std::min(n, LOG_RING_SIZE - at);
  store_piece(ring + at, src, first);
  store_piece(ring, src + first, n - first);
}

void ring_load(uint8_t* ring, uint32_t at, uint8_t* dst, uint32_t n) {
  uint32_t first = std::min(n, LOG_RING_SIZE - at);
  load_piece(dst, ring + at, first);
  load_piece(dst + first, ring, n - first);
}

struct log_header {
  uint32_t msg_index;
  uint32_t msg_size;
  uint32_t msg_tick;
  int32_t time_sec;
  int32_t time_nsec;
};

// msg_index goes last, so that a matching index vouches for the rest.
void store_header(uint8_t* ring, uint32_t at, const log_header& h) {
  uint8_t bytes[LOG_HEADER_SIZE];
  put_le32(bytes, h.msg_index);
  put_le32(bytes + 4, h.msg_size);
  put_le32(bytes + 8, h.msg_tick);
  put_le32(bytes + 12, static_cast<uint32_t>(h.time_sec));
  put_le32(bytes + 16, static_cast<uint32_t>(h.time_nsec));
  ring_store(ring, (at + 4) & LOG_RING_MASK, bytes + 4, LOG_HEADER_SIZE - 4);
  ring_store(ring, at, bytes, 4);
}

log_header load_header(uint8_t* ring, uint32_t at) {
  uint8_t bytes[LOG_HEADER_SIZE];
  ring_load(ring, at, bytes, 4);
  ring_load(ring, (at + 4) & LOG_RING_MASK, bytes + 4, LOG_HEADER_SIZE - 4);
  return {get_le32(bytes), get_le32(bytes + 4), get_le32(bytes + 8), static_cast<int32_t>(get_le32(bytes + 12)),
          static_cast<int32_t>(get_le32(bytes + 16))};
}

void raise_to(std::atomic_ref<uint32_t> value, uint32_t at_least, std::memory_order order) {
  uint32_t seen = value.load(std::memory_order_relaxed);
  while (seen < at_least && !value.compare_exchange_weak(seen, at_least, order, std::memory_order_relaxed)) {
  }
}

// Reserves the record's bytes: its message index, and its first offset in
// `offset`.
uint32_t reserve(uint8_t level, uint32_t length, uint32_t* offset) {
  int64_t seen = cursor_of(level).load(std::memory_order_acquire);
  for (;;) {
    raise_to(longest_record(level), length + LOG_HEADER_SIZE, std::memory_order_relaxed);
    uint32_t at = cursor_offset(seen);
    uint32_t count = cursor_count(seen);
    int64_t next = make_cursor((at + length + LOG_HEADER_SIZE) & LOG_RING_MASK, count + 1);
    int64_t found = AtomicCompareExchange64(&LogCursor[level], seen, next);
    if (found == seen) {
      *offset = at;
      return count;
    }
    seen = found;
  }
}

// The bytes of `records` records reserved from offset `from` up to offset
// `to`, when they are sure to be under a ring: then the offsets give them.
bool bytes_reserved(uint32_t from, uint32_t to, uint32_t records, uint32_t longest, uint32_t* bytes) {
  if (records > 1 && static_cast<uint64_t>(records) * longest >= LOG_RING_SIZE) return false;
  *bytes = (to - from) & LOG_RING_MASK;
  return true;
}

// Whether the records reserved after ours, up to `now`, may reach our range
// one ring later.
bool overtaken(uint8_t level, uint32_t at, uint32_t record, uint32_t index, int64_t now) {
  uint32_t after = cursor_count(now) - index - 1;
  uint32_t bytes;
  if (!bytes_reserved(at + record, cursor_offset(now), after, longest_record(level).load(std::memory_order_relaxed),
                      &bytes))
    return true;
  return bytes + record > LOG_RING_SIZE;
}

void finish(uint8_t level, uint64_t started, uint32_t at, uint32_t record, uint32_t index) {
  uint64_t alone = started + ONE_STARTED + ONE_IN_FLIGHT;
  if (writers_in_flight(started) == 0 && activity(level).load(std::memory_order_relaxed) == alone &&
      activity(level).compare_exchange_strong(alone, alone - ONE_IN_FLIGHT, std::memory_order_acq_rel,
                                              std::memory_order_relaxed))
    return;
  int64_t after = cursor_of(level).fetch_add(0, std::memory_order_acq_rel);
  if (overtaken(level, at, record, index, after))
    raise_to(hidden_below(level), cursor_count(after), std::memory_order_release);
  activity(level).fetch_sub(ONE_IN_FLIGHT, std::memory_order_release);
}

void append(uint8_t level, const uint8_t* message, uint32_t length) {
  log_header header = {0, length, plc_tick_load(), 0, 0};
  iec_time now;
  PLC_GetTime(&now);
  header.time_sec = now.sec;
  header.time_nsec = now.nsec;
  uint32_t record = length + LOG_HEADER_SIZE;

  uint64_t started = activity(level).fetch_add(ONE_STARTED | ONE_IN_FLIGHT, std::memory_order_acquire);
  uint32_t at;
  header.msg_index = reserve(level, length, &at);
  uint8_t* ring = LogBuff[level];
  ring_store(ring, at, message, length);
  store_header(ring, (at + length) & LOG_RING_MASK, header);
  finish(level, started, at, record, header.msg_index);
}

struct found_record {
  uint32_t header_at;
  log_header header;
  uint64_t span;  // from the record's first byte up to the cursor's offset
};

// The walk back from the newest record reserved in `cursor`, following the
// chain of expected indices, to the record `index`. Found only through an
// unbroken chain and with the whole record within the last LOG_RING_SIZE
// bytes reserved: a header that breaks the chain sits in a slot that a newer
// reservation owns, and bytes further back than one ring have been reused.
bool find_record(uint8_t* ring, int64_t cursor, uint32_t index, found_record* out) {
  uint32_t offset = cursor_offset(cursor);
  uint32_t expected = cursor_count(cursor) - 1;
  if (offset == 0 && cursor_count(cursor) == 0) return false;
  uint32_t at = (offset - LOG_HEADER_SIZE) & LOG_RING_MASK;
  uint64_t behind = LOG_HEADER_SIZE;  // bytes from `at` up to `offset`
  log_header header;
  for (;;) {
    if (behind > LOG_RING_SIZE) return false;
    header = load_header(ring, at);
    if (header.msg_index != expected || header.msg_index <= index) break;
    behind += static_cast<uint64_t>(header.msg_size) + LOG_HEADER_SIZE;
    at = (at - header.msg_size - LOG_HEADER_SIZE) & LOG_RING_MASK;
    --expected;
  }
  if (header.msg_index != index || header.msg_index != expected) return false;
  if (behind + header.msg_size > LOG_RING_SIZE) return false;
  *out = {at, header, behind + header.msg_size};
  return true;
}

// Whether a record `span` bytes behind `before` still is within the last
// ring's bytes reserved at `now`, with every range reserved counted.
bool still_within_ring(uint8_t level, int64_t before, int64_t now, uint64_t span) {
  uint32_t bytes;
  return bytes_reserved(cursor_offset(before), cursor_offset(now), cursor_count(now) - cursor_count(before),
                        longest_record(level).load(std::memory_order_relaxed), &bytes) &&
         span + bytes <= LOG_RING_SIZE;
}

// The cursor at a moment when every reservation in it was complete.
bool settled_cursor(uint8_t level, int64_t* cursor) {
  *cursor = cursor_of(level).load(std::memory_order_acquire);
  return writers_in_flight(activity(level).load(std::memory_order_acquire)) == 0;
}

void clear_level(uint8_t level) {
  for (;;) {
    int64_t seen;
    if (settled_cursor(level, &seen)) {
      hidden_below(level).store(0, std::memory_order_relaxed);
      longest_record(level).store(0, std::memory_order_relaxed);
      if (AtomicCompareExchange64(&LogCursor[level], seen, 0) == seen) return;
    }
    std::this_thread::yield();
  }
}

uint32_t begin_reset() {
  for (;;) {
    uint32_t seq = resets().load(std::memory_order_relaxed);
    if (seq % 2 == 0 && resets().compare_exchange_weak(seq, seq + 1, std::memory_order_acq_rel)) return seq + 1;
    std::this_thread::yield();
  }
}

}  // namespace

int32_t LogMessage(uint8_t level, const char* message, uint32_t length) {
  if (level >= LOG_LEVELS || (message == nullptr && length > 0)) return 0;
  if (length > LOG_MAX_MESSAGE) {
    append(0, reinterpret_cast<const uint8_t*>(too_big_text), sizeof(too_big_text));
    return 0;
  }
  append(level, reinterpret_cast<const uint8_t*>(message), length);
  return 1;
}

uint32_t GetLogCount(uint8_t level) {
  if (level >= LOG_LEVELS) return 0;
  return cursor_count(cursor_of(level).load(std::memory_order_relaxed));
}

uint32_t GetLogMessage(uint8_t level, uint32_t index, char* dest, uint32_t capacity, uint32_t* tick_out,
                       int32_t* sec_out, int32_t* nsec_out) {
  if (level >= LOG_LEVELS) return 0;
  uint32_t seq = resets().load(std::memory_order_acquire);
  if (seq % 2 != 0) return 0;
  int64_t cursor;
  found_record record;
  uint8_t* ring = LogBuff[level];
  if (!settled_cursor(level, &cursor) || index < hidden_below(level).load(std::memory_order_acquire) ||
      !find_record(ring, cursor, index, &record))
    return 0;

  uint8_t text[LOG_RING_SIZE - LOG_HEADER_SIZE];  // find_record bounds the size by the ring
  uint32_t size = record.header.msg_size;
  uint32_t n = std::min(capacity, size);
  ring_load(ring, (record.header_at - size) & LOG_RING_MASK, text, n);

  int64_t now = cursor_of(level).load(std::memory_order_acquire);
  if (resets().load(std::memory_order_acquire) != seq) return 0;
  if (now != cursor && !still_within_ring(level, cursor, now, record.span)) return 0;

  if (tick_out) *tick_out = record.header.msg_tick;
  if (sec_out) *sec_out = record.header.time_sec;
  if (nsec_out) *nsec_out = record.header.time_nsec;
  if (n > 0 && dest) memcpy(dest, text, n);
  return size;
}

void ResetLogCount(void) {
  uint32_t seq = begin_reset();
  for (uint8_t level = 0; level < LOG_LEVELS; ++level) clear_level(level);
  resets().store(seq + 1, std::memory_order_release);
}
