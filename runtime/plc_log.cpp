// Log rings: writers reserve room with one compare-exchange on the level's
// cursor and copy; readers walk back from the newest header without a lock,
// trusting only bytes that no writer may still be storing into.
//
// Positions are byte counts that never wrap at the ring (ring offset =
// position & LOG_RING_MASK); 32-bit differences are exact while fewer than
// 2^31 bytes lie between, and the message counts cross-check them. So the
// bytes a late store can reach are known exactly: a writer's range, and the
// same ring bytes one ring later and beyond.
//
// Per level, each message takes one of 16 slots (cache lines of their own;
// usually the one its thread took last, still in its cache) that shows the
// range it is reserving or copying, and frees it after the copy. Slots are
// not kept across messages, so a thread's end needs no clean-up (a destructor
// in thread storage would keep the library from unloading).
//
// A writer still copying when newer records take its ring bytes (it is lapped)
// may store into them late. The writer that takes them (the lapper) notes it,
// looking at the slots right after its own exchange, and looks again after its
// copy: if the lapped writer has finished, or copied past the lapper's bytes
// (its slot shows its progress), the lapper copies the bytes that writer could
// reach once more, which puts them after every late store, and the record is
// whole. Otherwise the lapper marks its own record damaged with a bridge (its
// bounds, since its header may be hit), or, when the bridges are full, records
// a damage entry: the bytes the lapped writer may still store into, up to
// which position records are affected. A writer about to copy again first
// shows so in its slot and then looks whether it has been lapped itself; if so
// it leaves its bytes alone. The lapped writer itself could not tell without a
// locked operation on the cursor's line: a load of the cursor after its copy
// may miss a reservation made while its stores are still on their way. So a
// message takes two locked operations, the slot's on a line of its own and the
// cursor's. When all slots are busy the message is logged slotless, counted
// per level: while one is copying its level answers 0 for now, and it reads
// the cursor by a read-modify-write after its copy.
//
// Every ring byte is accessed atomically (whole aligned words inside a
// record's range, narrower units at its edges), so writers and readers never
// race.
//
// States of a record:
//   attempted  its writer's slot shows the range it tries to reserve; the
//              cursor may still give it to someone else; its bytes are not
//              trusted until the attempt is decided;
//   reserved   in the cursor; its writer's slot marks it reserved while the
//              bytes are copied: unavailable, but its bounds let a walk step
//              over it to older records;
//   complete   the slot is cleared: readable while the whole record lies in
//              the last LOG_RING_SIZE bytes reserved;
//   damaged    a writer it lapped had not finished, nor copied past it,
//              when its own copy was done: refused from then on, stepped
//              over by its bridge;
//   lapped     a newer record reuses some of its bytes: gone.
//
// Writer (LogMessage):
//  W0 takes a free slot by a compare-exchange (acq_rel) from free to an
//     attempt: the previous user's W7 is ordered before it, and so is what
//     the slot's view of the other writers records;
//  W1 stores the range it will try into its slot (release), right before
//     each attempt, after P1, and again after a lost one: a writer held up
//     while its slot shows an attempt that then fails leaves every lapper of
//     that range in doubt;
//  P1 stores the cursor value it will try, as hosts read it, into LogCursor
//     (release: pairs with H1's acquire), having loaded the value it expects
//     with acquire: see publish_cursor;
//  H1 before its first attempt, compares LogCursor with its own view of the
//     cursor; a value a host stored there is taken up (follow_host_cursor;
//     readers do the same at R1);
//  W2 reserves: compare-exchange of the cursor (seq_cst). Every later cursor
//     value comes from a read-modify-write (reservations, resets), so whoever
//     loads this value or a later one with acquire sees W1 (and W0);
//  W3 marks the slot reserved (release): from now on walks may step over it;
//  L1 loads the mask of slots ever taken, then those of the level's other
//     slots whose writers' bytes it may take (seq_cst, pairs with W0/W1/W7
//     through W2, and with W5/W6). A slot seen cleared had all its stores
//     ordered before ours. A busy range that ends by our start (reservations
//     never share positions, so any other is an attempt without stores) on
//     ring bytes we take, where it may still store, is noted for L2. A slot
//     seen clear, or busy at or after the position we lap from, needs no new
//     look until our records reach one ring past that position;
//  W4 copies the text, then the header (release stores): a reader that sees
//     one of these bytes sees W2 at R4;
//  W5 during the copy, after every second word, and at its end when L2
//     follows, shows in the slot from where on it may still store (release,
//     pairs with L1 and L2): a lapper in doubt refuses its record, so the
//     doubt is kept to the two words being stored;
//  L2 after the copy reloads each slot noted by L1 (seq_cst, pairs with its
//     W5 or W6 or W7, or with the W0/W1 of its next message). Moved on, or
//     past our bytes, for all of them: their stores into our bytes are
//     ordered before this load, and we may copy the bytes they could reach
//     again (W6). Otherwise our bridge, or damage for the bytes they may
//     still store into, up to our end (release). Either way our slot is busy
//     until W7, so readers refuse the record meanwhile;
//  W6 before copying again, an exchange of the slot (seq_cst) shows from
//     where on we store, then a load of the cursor (seq_cst) tells whether
//     newer records took our ring bytes. A lapper's W2, L1 and L2 are seq_cst
//     too, so either its L1 or L2 finds the exchanged word, or we find its
//     reservation and leave our bytes alone (our record is lapped anyway);
//  W7 clears its slot (release): whoever sees it cleared sees W4 and L2's
//     entries.
//  A slotless message takes the count up before W2 and down in W7's place
//  (release), does L1 and L2 over every slot, and before W7 reads the cursor
//  by a read-modify-write (S1, acq_rel): a reservation after it in the
//  cursor's order has our stores ordered before its own; one before it is in
//  the value, and if that took our bytes, damage for them up to it (release).
//
// Reader (GetLogMessage):
//  R1 loads the cursor (acquire, pairs with W2): each writer in it did W1;
//  R2 loads every slot of the level, the slotless count, the damage entries
//     and the bridges (acquire, pairs with W3/W7, L2 and S1): each writer in
//     R1 is seen busy with its range, or done with all its bytes visible;
//  R3 walks back from the newest record, stepping over reserved records by
//     their slots and over damaged ones by their bridges, refusing any other
//     header or text that overlaps a busy range or applicable damage, and
//     copies the text (acquire) to a local buffer;
//  R4 reloads the cursor (acquire, pairs with W4): a writer whose bytes R3
//     saw is in it, so the record must still lie within the last ring of
//     bytes reserved. Only then are dest and the outputs written.
//
// Reset (ResetLogCount): per level, P1 and one compare-exchange (acq_rel)
// from the value read to count 0 at the next ring boundary (LogCursor 0).
// Positions go on growing, so a writer that reserved before a reset is
// simply one that may be lapped by the records after it; nothing waits.
#include "plc_log.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "byte_order.h"
#include "plc_clock.h"

alignas(64) uint8_t LogBuff[LOG_LEVELS][LOG_RING_SIZE];
void (*plc_log_reserved_hook)(uint8_t level, uint32_t index);

// Two cache lines hold each level's own cursor beside its published one, so
// that a message touches one line for both. LogCursor (words 5 to 8) is
// contiguous, as hosts read it, and straddles the lines: levels 0 to 2
// (the cycle's LOGGER level and the runtime's rare messages) share the first,
// level 3 has the second to itself, so hosts logging there never slow the
// cycle's messages. No C++ object can begin 40 bytes into a line, so the
// exported name is set on the words by the assembler. (A host that holds a
// copy of LogCursor, by a copy relocation, has the name, and so the
// publishing, moved to its copy.)
namespace {
constexpr int OWN_CURSOR_WORD[LOG_LEVELS] = {0, 1, 2, 9};
constexpr int PUBLISHED_WORD = 5;
}  // namespace
extern "C" {
alignas(64) int64_t plc_log_cursor_lines[16];
}
static_assert(PUBLISHED_WORD * sizeof(int64_t) == 40, "the offset given to the assembler below");
static_assert(PUBLISHED_WORD + LOG_LEVELS - 1 == 8 && OWN_CURSOR_WORD[3] >= 8, "level 3 alone on the second line");

#if defined(_WIN32)
#define PLC_LOG_STR(x) #x
#define PLC_LOG_SYMBOL(name) PLC_LOG_PREFIXED(__USER_LABEL_PREFIX__, name)
#define PLC_LOG_PREFIXED(prefix, name) PLC_LOG_STR(prefix) #name
asm(".globl " PLC_LOG_SYMBOL(LogCursor) "\n"
    ".set " PLC_LOG_SYMBOL(LogCursor) ", " PLC_LOG_SYMBOL(plc_log_cursor_lines) " + 40\n"
    ".section .drectve\n"
    ".ascii \" -export:LogCursor,data\"\n"
    ".text\n");
#else
asm(".globl LogCursor\n"
    ".type LogCursor, @object\n"
    ".size LogCursor, 32\n"
    ".set LogCursor, plc_log_cursor_lines + 40\n");
#endif

namespace {

constexpr int SLOTS_PER_LEVEL = 16;
constexpr int DAMAGE_ENTRIES = 8;
constexpr int BRIDGES = 128;

// A byte range by position; `length` at most LOG_RING_SIZE - 1.
struct byte_range {
  uint32_t start;
  uint32_t length;
  uint32_t end() const { return start + length; }
};

bool ring_overlap(byte_range a, byte_range b) {
  return ((b.start - a.start) & LOG_RING_MASK) < a.length || ((a.start - b.start) & LOG_RING_MASK) < b.length;
}

int32_t ahead(uint32_t position, uint32_t of) { return static_cast<int32_t>(position - of); }

// Slot word: start (bits 0-31), record length (32-45; 0: not busy),
// reserved (46), and the offset in the record from which the writer may
// still store (47-60).
constexpr uint64_t SLOT_RESERVED = uint64_t{1} << 46;
constexpr int SLOT_COPIED_SHIFT = 47;
uint64_t slot_word(byte_range r) { return r.start | static_cast<uint64_t>(r.length) << 32; }
byte_range slot_range(uint64_t w) { return {static_cast<uint32_t>(w), static_cast<uint32_t>(w >> 32) & 0x3FFF}; }
bool same_record(uint64_t a, uint64_t b) { return ((a ^ b) & 0x3FFFFFFFFFFF) == 0; }
uint64_t slot_copied(byte_range mine, uint32_t copied) {
  return slot_word(mine) | SLOT_RESERVED | static_cast<uint64_t>(copied) << SLOT_COPIED_SHIFT;
}
// The bytes of a busy slot's record that its writer may still store into.
byte_range slot_uncopied(uint64_t w) {
  byte_range r = slot_range(w);
  uint32_t copied = static_cast<uint32_t>(w >> SLOT_COPIED_SHIFT) & 0x3FFF;
  return {r.start + copied, r.length - copied};
}

// The smallest range of `mine` holding every byte that shares a ring offset
// with `other`; empty when none does.
byte_range shared_part(byte_range mine, byte_range other) {
  uint32_t from = (other.start - mine.start) & LOG_RING_MASK;  // other's start, counted from ours
  uint32_t first = mine.length, last = 0;
  if (other.length == 0) return {mine.start, 0};
  if (from < mine.length) {
    first = from;
    last = std::min(from + other.length, mine.length);
  }
  if (from + other.length > LOG_RING_SIZE) {
    first = 0;
    last = std::max(last, std::min(from + other.length - LOG_RING_SIZE, mine.length));
  }
  return first < last ? byte_range{mine.start + first, last - first} : byte_range{mine.start, 0};
}

// The smallest range holding both, which lie in one record.
byte_range hull(byte_range a, byte_range b) {
  if (a.length == 0) return b;
  if (b.length == 0) return a;
  uint32_t start = ahead(a.start, b.start) < 0 ? a.start : b.start;
  uint32_t end = ahead(a.end(), b.end()) > 0 ? a.end() : b.end();
  return {start, end - start};
}

// Damage word: up to which position records are affected (bits 0-31), ring
// offset (32-45) and length (46-59; 0: free) of the bytes.
struct damage {
  uint32_t until;
  byte_range bytes;
};
uint64_t damage_word(damage d) {
  return d.until | static_cast<uint64_t>(d.bytes.start & LOG_RING_MASK) << 32 |
         static_cast<uint64_t>(d.bytes.length) << 46;
}
damage damage_of(uint64_t w) {
  return {static_cast<uint32_t>(w), {static_cast<uint32_t>(w >> 32) & LOG_RING_MASK, static_cast<uint32_t>(w >> 46)}};
}
// Whether no record within the last ring before `now` can be affected.
bool expired(damage d, uint32_t now) { return ahead(now, d.until) >= static_cast<int32_t>(LOG_RING_SIZE); }
bool affects(damage d, byte_range record) { return ahead(d.until, record.end()) >= 0 && ring_overlap(d.bytes, record); }

// Bridge word: end (bits 0-31), length (32-45) and the low bits of the
// message index (46-63) of a record reserved over bytes that a writer was
// still copying into: its header may not be trusted, so walks step over it
// by these bounds.
constexpr uint32_t BRIDGE_INDEX_MASK = 0x3FFFF;
struct bridge {
  uint32_t end;
  uint32_t length;
  uint32_t index_bits;
};
uint64_t bridge_word(bridge b) {
  return b.end | static_cast<uint64_t>(b.length) << 32 | static_cast<uint64_t>(b.index_bits & BRIDGE_INDEX_MASK) << 46;
}
bridge bridge_of(uint64_t w) {
  return {static_cast<uint32_t>(w), static_cast<uint32_t>(w >> 32) & 0x3FFF, static_cast<uint32_t>(w >> 46)};
}

// What a slot's owner knows of the level's other writers: clear_from[j]
// (valid where `known` has bit j) is a position below which writer j has no
// store that is not yet ordered before ours.
struct writers_view {
  uint32_t known = 0;
  uint32_t checked_at = 0;        // end of our record at the last look
  uint32_t least_clear_from = 0;  // the earliest clear_from of `known`
  uint32_t clear_from[SLOTS_PER_LEVEL];
};

// Whether every writer in `others` is known clear of the ring bytes we take
// from `lap_from` on, so that none needs a new look.
bool all_known_clear(const writers_view& v, uint32_t others, uint32_t lap_from) {
  return (others & ~v.known) == 0 && ahead(v.least_clear_from, lap_from) >= 0;
}

// After a look: the earliest clear_from of the known writers, each lying
// within a ring after `lap_from`.
void note_least_clear_from(writers_view& v, uint32_t lap_from) {
  uint32_t least = lap_from + LOG_RING_SIZE;
  for (uint32_t k = v.known; k != 0; k &= k - 1)
    if (ahead(v.clear_from[std::countr_zero(k)], least) < 0) least = v.clear_from[std::countr_zero(k)];
  v.least_clear_from = least;
}

struct alignas(64) writer_slot {
  uint64_t range;                 // read by everyone
  alignas(64) writers_view view;  // the owner's alone
};

// The first line is read by every writer of the level and written rarely.
struct level_state {
  alignas(64) uint32_t slots_used;  // bit j: slot j has been taken at least once
  uint32_t slotless_writers;
  alignas(8) uint64_t damage[DAMAGE_ENTRIES];
  alignas(8) uint64_t bridges[BRIDGES];
  writer_slot slots[SLOTS_PER_LEVEL];
};
level_state levels[LOG_LEVELS];

const char too_big_text[] = "Logging error : message too big";
static_assert(sizeof(too_big_text) == 32, "the error text is logged with its NUL");

// 64-bit words are shared without locks on every target (cmpxchg8b and
// 8-byte loads and stores on i686).
static_assert(std::atomic_ref<uint64_t>::is_always_lock_free && std::atomic_ref<int64_t>::is_always_lock_free);

template <typename T>
std::atomic_ref<T> shared(T& v) {
  return std::atomic_ref<T>(v);
}
std::atomic_ref<int64_t> cursor_of(uint8_t level) { return shared(plc_log_cursor_lines[OWN_CURSOR_WORD[level]]); }

uint32_t cursor_position(int64_t cursor) { return static_cast<uint32_t>(cursor); }
uint32_t cursor_count(int64_t cursor) { return static_cast<uint32_t>(static_cast<uint64_t>(cursor) >> 32); }
int64_t make_cursor(uint32_t position, uint32_t count) {
  return static_cast<int64_t>(static_cast<uint64_t>(count) << 32 | position);
}

// Through the exported name, not the words it is set on: a host linked
// against the library may hold its own copy of LogCursor (a copy
// relocation), which the name then resolves to.
std::atomic_ref<int64_t> shown_cursor(uint8_t level) { return shared(LogCursor[level]); }
int64_t host_view(int64_t cursor) { return make_cursor(cursor_position(cursor) & LOG_RING_MASK, cursor_count(cursor)); }

// P1: publishes the cursor value about to be tried, as hosts read it (ring
// offset, count), before the exchange that tries it; the value the exchange
// expects was loaded with acquire. Whoever loads a cursor value stores after
// the store of the exchange that wrote it, in LogCursor's order, and a
// writer whose exchange fails stores again: so once no writer is reserving,
// the last store is the newest cursor's, though stores of attempts that
// lose may show for a moment before. Release: whoever sees the store sees
// the writer's slot taken (W0) or its slotless count up.
void publish_cursor(uint8_t level, int64_t next) {
  shown_cursor(level).store(host_view(next), std::memory_order_release);
}

// Bytes reserved from `before` up to `now`, when the counts agree with
// them (each record takes at least a header); UINT32_MAX when they do not:
// a reset came between or the positions wrapped.
uint32_t bytes_between(int64_t before, int64_t now) {
  uint32_t bytes = cursor_position(now) - cursor_position(before);
  uint64_t records = cursor_count(now) - cursor_count(before);
  return records * LOG_HEADER_SIZE > bytes ? UINT32_MAX : bytes;
}

// One contiguous piece of a ring, in the widest aligned atomic accesses that
// fit (whole words inside, halves, quarters and bytes at the edges), never
// touching a byte outside it.
template <typename T>
void store_unit(uint8_t*& ring, const uint8_t*& src, uint32_t& n) {
  T v;
  memcpy(&v, src, sizeof(T));
  std::atomic_ref<T>(*reinterpret_cast<T*>(ring)).store(v, std::memory_order_release);
  ring += sizeof(T);
  src += sizeof(T);
  n -= sizeof(T);
}

template <typename T>
void load_unit(uint8_t*& ring, uint8_t*& dst, uint32_t& n) {
  T v = std::atomic_ref<T>(*reinterpret_cast<T*>(ring)).load(std::memory_order_acquire);
  memcpy(dst, &v, sizeof(T));
  ring += sizeof(T);
  dst += sizeof(T);
  n -= sizeof(T);
}

// Up to a word boundary in rising units, the words, then the rest in falling
// units. A unit skipped at the head for want of bytes leaves only smaller
// ones, each aligned where it falls. `after_words` is told the bytes left
// after every second word (and a last odd one).
template <typename Move, typename Local, typename AfterWords>
[[gnu::always_inline]] inline void move_piece(uint8_t* ring, Local* local, uint32_t n, Move move,
                                              AfterWords after_words) {
  auto at = [&](uintptr_t bit) { return (reinterpret_cast<uintptr_t>(ring) & bit) != 0; };
  if (at(1) && n >= 1) move.template operator()<uint8_t>(ring, local, n);
  if (at(2) && n >= 2) move.template operator()<uint16_t>(ring, local, n);
  if (sizeof(uintptr_t) > 4 && at(4) && n >= 4) move.template operator()<uint32_t>(ring, local, n);
  while (n >= 2 * sizeof(uintptr_t)) {
    move.template operator()<uintptr_t>(ring, local, n);
    move.template operator()<uintptr_t>(ring, local, n);
    after_words(n);
  }
  if (n >= sizeof(uintptr_t)) {
    move.template operator()<uintptr_t>(ring, local, n);
    after_words(n);
  }
  if (sizeof(uintptr_t) > 4 && n >= 4) move.template operator()<uint32_t>(ring, local, n);
  if (n >= 2) move.template operator()<uint16_t>(ring, local, n);
  if (n >= 1) move.template operator()<uint8_t>(ring, local, n);
}

template <typename AfterWords>
[[gnu::always_inline]] inline void store_piece(uint8_t* ring, const uint8_t* src, uint32_t n, AfterWords after_words) {
  move_piece(
      ring, src, n, []<typename T>(uint8_t*& r, const uint8_t*& l, uint32_t& k) { store_unit<T>(r, l, k); },
      after_words);
}

void load_piece(uint8_t* dst, uint8_t* ring, uint32_t n) {
  move_piece(
      ring, dst, n, []<typename T>(uint8_t*& r, uint8_t*& l, uint32_t& k) { load_unit<T>(r, l, k); }, [](uint32_t) {});
}

// `n` bytes from position `at`, continuing at ring offset 0 past the end.
// `stored` is told the bytes stored so far after every second word.
template <typename Stored>
[[gnu::always_inline]] inline void ring_store(uint8_t* ring, uint32_t at, const uint8_t* src, uint32_t n,
                                              Stored stored) {
  at &= LOG_RING_MASK;
  uint32_t first = std::min(n, LOG_RING_SIZE - at);
  store_piece(ring + at, src, first, [&](uint32_t left) { stored(first - left); });
  if (first < n) store_piece(ring, src + first, n - first, [&](uint32_t left) { stored(n - left); });
}

void ring_load(uint8_t* ring, uint32_t at, uint8_t* dst, uint32_t n) {
  at &= LOG_RING_MASK;
  uint32_t first = std::min(n, LOG_RING_SIZE - at);
  load_piece(dst, ring + at, first);
  if (first < n) load_piece(dst + first, ring, n - first);
}

struct log_header {
  uint32_t msg_index;
  uint32_t msg_size;
  uint32_t msg_tick;
  int32_t time_sec;
  int32_t time_nsec;
};
static_assert(sizeof(log_header) == LOG_HEADER_SIZE);

// The header's bytes as stored: the struct itself on little-endian targets.
void encode(const log_header& h, uint8_t* out) {
  if constexpr (std::endian::native == std::endian::little) {
    memcpy(out, &h, LOG_HEADER_SIZE);
  } else {
    const uint32_t words[] = {h.msg_index, h.msg_size, h.msg_tick, static_cast<uint32_t>(h.time_sec),
                              static_cast<uint32_t>(h.time_nsec)};
    for (size_t i = 0; i < 5; ++i) put_le32(out + 4 * i, words[i]);
  }
}

log_header load_header(uint8_t* ring, uint32_t at) {
  uint8_t bytes[LOG_HEADER_SIZE];
  ring_load(ring, at, bytes, LOG_HEADER_SIZE);
  return {get_le32(bytes), get_le32(bytes + 4), get_le32(bytes + 8), static_cast<int32_t>(get_le32(bytes + 12)),
          static_cast<int32_t>(get_le32(bytes + 16))};
}

// Later of two positions.
uint32_t later(uint32_t a, uint32_t b) { return ahead(a, b) > 0 ? a : b; }

// Into a free or expired entry, or the entry of the same late writer (bytes
// ending at the same ring offset), which then covers the longer range up to
// the later position. When the table is full the first entry grows to cover
// the whole ring up to the later of both positions.
void add_damage(level_state& lv, damage d) {
  auto same_writer = [&](damage e) { return ((e.bytes.end() ^ d.bytes.end()) & LOG_RING_MASK) == 0; };
  for (uint64_t& entry : lv.damage) {
    uint64_t seen = shared(entry).load(std::memory_order_acquire);
    for (;;) {
      damage e = damage_of(seen);
      bool take = seen == 0 || expired(e, d.until);
      if (!take && !same_writer(e)) break;
      byte_range bytes = take || d.bytes.length > e.bytes.length ? d.bytes : e.bytes;
      uint64_t wanted = damage_word({take ? d.until : later(e.until, d.until), bytes});
      if (shared(entry).compare_exchange_weak(seen, wanted, std::memory_order_release, std::memory_order_acquire))
        return;
    }
  }
  uint64_t& entry = lv.damage[0];
  uint64_t seen = shared(entry).load(std::memory_order_acquire);
  while (!shared(entry).compare_exchange_weak(seen,
                                              damage_word({later(damage_of(seen).until, d.until), {0, LOG_RING_MASK}}),
                                              std::memory_order_release, std::memory_order_acquire)) {
  }
}

// Into a free entry or one whose record lies a ring behind `b`. False when
// none is left.
bool add_bridge(level_state& lv, bridge b) {
  for (uint64_t& entry : lv.bridges) {
    uint64_t seen = shared(entry).load(std::memory_order_acquire);
    while (seen == 0 || ahead(b.end, bridge_of(seen).end) >= static_cast<int32_t>(LOG_RING_SIZE))
      if (shared(entry).compare_exchange_weak(seen, bridge_word(b), std::memory_order_release,
                                              std::memory_order_acquire))
        return true;
  }
  return false;
}

// Per level, the slot this thread took last: tried first next time, so that
// its line and its view are usually still ours.
#if defined(__ELF__)
__attribute__((tls_model("initial-exec")))
#endif
thread_local uint8_t home_slot[LOG_LEVELS];

// W0: takes a free slot for this message with a compare-exchange (acq_rel)
// from free to an attempt at `at`: the previous user's W7 is ordered before
// it, and with it what the slot's view records. Null when all are busy.
writer_slot* take_slot(level_state& lv, uint8_t level, byte_range attempt) {
  for (int k = 0; k < SLOTS_PER_LEVEL; ++k) {
    int j = (home_slot[level] + k) % SLOTS_PER_LEVEL;
    uint64_t free = 0;
    if (shared(lv.slots[j].range).load(std::memory_order_relaxed) == 0 &&
        shared(lv.slots[j].range).compare_exchange_strong(free, slot_word(attempt), std::memory_order_acq_rel)) {
      home_slot[level] = static_cast<uint8_t>(j);
      // Before W2, which publishes it to whoever reserves after us.
      if (!(shared(lv.slots_used).load(std::memory_order_relaxed) & 1u << j))
        shared(lv.slots_used).fetch_or(1u << j, std::memory_order_relaxed);
      return &lv.slots[j];
    }
  }
  return nullptr;
}

// Whether a writer of the level other than `mine` has taken a slot, or is
// logging slotless, and not yet finished.
bool other_writer_busy(level_state& lv, const writer_slot* mine) {
  if (shared(lv.slotless_writers).load(std::memory_order_acquire) != 0) return true;
  for (uint32_t used = shared(lv.slots_used).load(std::memory_order_acquire); used != 0; used &= used - 1) {
    const writer_slot& other = lv.slots[std::countr_zero(used)];
    if (&other != mine && slot_range(shared(other.range).load(std::memory_order_acquire)).length != 0) return true;
  }
  return false;
}

// H1: a host may store a cursor of its own into LogCursor, as over a ring it
// filled by hand. Called with the level's cursor `own`, loaded with acquire
// before LogCursor is (so LogCursor shows at least what the writer of `own`
// published). When LogCursor shows something else while no writer but
// `mine` is busy (one that published a value is seen busy, by P1's
// release, until its exchange has moved the cursor on), the host stored
// it: the level takes its offset and count, at a position more than a ring
// past its own, where no bridge, damage or view of older records applies.
// Returns the level's cursor.
int64_t follow_host_cursor(uint8_t level, const writer_slot* mine, int64_t own) {
  int64_t shown = shown_cursor(level).load(std::memory_order_acquire);
  if (shown == host_view(own)) return own;
  int64_t wanted = host_view(shown);  // only bits the format has
  if (wanted == host_view(own) || other_writer_busy(levels[level], mine)) return own;
  uint32_t position = ((cursor_position(own) + 2 * LOG_RING_SIZE) & ~LOG_RING_MASK) | cursor_position(wanted);
  int64_t taken = make_cursor(position, cursor_count(wanted));
  if (cursor_of(level).compare_exchange_strong(own, taken, std::memory_order_acq_rel, std::memory_order_acquire))
    return taken;
  return own;
}

// Positions gone by since a look after which our knowledge is dropped, well
// under the 2^31 up to which differences are exact.
constexpr uint32_t STALE_AFTER = 1u << 30;

// Slots whose writers were seen copying into our ring bytes, with what they
// showed, and the part of our record they may still store into.
struct lapped_writers {
  int count = 0;
  int slot[SLOTS_PER_LEVEL];
  uint64_t seen[SLOTS_PER_LEVEL];
  byte_range at_risk = {0, 0};
};

// L1's look at the other writers in `others`; `me`: our slot's view of them,
// if we have a slot.
[[gnu::noinline]] void look_at_writers(level_state& lv, writers_view* me, uint32_t others, byte_range mine,
                                       lapped_writers* lapped) {
  uint32_t lap_from = mine.end() - LOG_RING_SIZE;  // we take the ring bytes of positions below it
  if (me) {
    if (mine.end() - me->checked_at >= STALE_AFTER) me->known = 0;
    me->checked_at = mine.end();
    if (all_known_clear(*me, others, lap_from)) return;
  }
  for (; others != 0; others &= others - 1) {
    int j = std::countr_zero(others);
    uint32_t bit = 1u << j;
    if (me && (me->known & bit) && ahead(me->clear_from[j], lap_from) >= 0) continue;
    uint64_t word = shared(lv.slots[j].range).load(std::memory_order_seq_cst);
    byte_range busy = slot_range(word);
    uint32_t clear_from = mine.start;
    if (busy.length != 0) {
      // Reservations never share positions: a range that does not end by
      // our start is an attempt that lost or comes later, with no stores.
      byte_range risk = {mine.start, 0};
      if (ahead(mine.start, busy.end()) >= 0) risk = shared_part(mine, slot_uncopied(word));
      if (risk.length != 0) {
        lapped->slot[lapped->count] = j;
        lapped->seen[lapped->count++] = word;
        lapped->at_risk = hull(lapped->at_risk, risk);
      }
      clear_from = busy.start;
    }
    if (!me) continue;
    // A busy start far from us may be older than the differences can tell.
    if (ahead(clear_from, lap_from) >= 0 && ahead(clear_from, mine.end()) <= static_cast<int32_t>(LOG_RING_SIZE)) {
      me->clear_from[j] = clear_from;
      me->known |= bit;
    } else {
      me->known &= ~bit;
    }
  }
  if (me) note_least_clear_from(*me, lap_from);
}

// L1 for a writer with a slot (`own`) or without (null), of the record
// `mine`: notes in `lapped` the writers whose late stores may reach it. A
// lone writer of its level only loads the mask.
void guard_lapped(level_state& lv, writer_slot* own, byte_range mine, lapped_writers* lapped) {
  uint32_t own_bit = own ? 1u << (own - lv.slots) : 0;
  uint32_t others = shared(lv.slots_used).load(std::memory_order_acquire) & ~own_bit;
  if (others != 0) look_at_writers(lv, own ? &own->view : nullptr, others, mine, lapped);
}

// L2, after our copy: whether every writer noted by L1 has moved on from
// the record it showed or copied past our bytes (and will not copy into
// them again). One that has not may still store into our record: the
// record is marked damaged by its bridge or, the bridges being full, the
// bytes of that writer's record that may still be stored into are.
bool lapped_writers_gone(level_state& lv, const lapped_writers& lapped, byte_range mine, uint32_t index) {
  bool gone = true;
  for (int i = 0; i < lapped.count; ++i) {
    uint64_t word = shared(lv.slots[lapped.slot[i]].range).load(std::memory_order_seq_cst);
    byte_range pending = slot_uncopied(word);
    if (!same_record(word, lapped.seen[i]) || shared_part(mine, pending).length == 0) continue;
    if (gone && add_bridge(lv, {mine.end(), mine.length, index})) return false;
    add_damage(lv, {mine.end(), pending});
    gone = false;
  }
  return gone;
}

// After the `lost`-th lost exchange in a row: leaves the cursor's line to
// whoever holds it for a while that doubles with each loss, up to 64 pauses
// (about 1.6 us on a machine where a pause takes 25 ns), so that contending
// writers fall out of step instead of bouncing the line in vain.
void ease_off(int lost) {
#if defined(__x86_64__) || defined(__i386__)
  for (int i = 0; i < (4 << std::min(lost, 4)); ++i) __builtin_ia32_pause();
#endif
}

// Reserves the record's bytes, showing each attempt in `slot` (W1, W2), and
// puts the index of each attempt into the header bytes: written before the
// exchange, they are settled in the cache when the copy reads them. Returns
// the message index and, in `at`, the record's first position.
uint32_t reserve(uint8_t level, uint32_t record, writer_slot* slot, uint8_t* header, uint32_t* at) {
  // W1: seen by the L1 and R2 of whoever loads W2's value or a later one.
  // Shown again at once after a lost exchange, so that a lapper seldom finds
  // an attempt that will never be made.
  auto show_attempt = [&](int64_t cursor) {
    if (slot) shared(slot->range).store(slot_word({cursor_position(cursor), record}), std::memory_order_release);
  };
  int64_t seen = follow_host_cursor(level, slot, cursor_of(level).load(std::memory_order_acquire));  // H1
  for (int lost = 0;; ++lost) {
    put_le32(header, cursor_count(seen));
    int64_t next = make_cursor(cursor_position(seen) + record, cursor_count(seen) + 1);
    publish_cursor(level, next);  // P1
    show_attempt(seen);           // W1
    // W2: pairs with R1, and with the L1 of later writers through their own
    // exchanges.
    if (cursor_of(level).compare_exchange_weak(seen, next, std::memory_order_seq_cst, std::memory_order_acquire)) {
      *at = cursor_position(seen);
      return cursor_count(seen);
    }
    show_attempt(seen);
    ease_off(lost);
  }
}

// S1: a slotless writer's own check for newer records that took its bytes;
// pairs with the W2 of later writers, and its damage with R2.
void check_lapped(uint8_t level, byte_range mine, uint32_t index) {
  int64_t cursor = cursor_of(level).fetch_add(0, std::memory_order_acq_rel);
  if (bytes_between(make_cursor(mine.start, index), cursor) > LOG_RING_SIZE)
    add_damage(levels[level], {cursor_position(cursor), mine});
}

// W4: stores the bytes from `from` to `to` of our record (text, then
// header); after every second word the slot, if any, shows from where on we
// may still store (W5), so that a lapper whose bytes we have passed need not
// fear us.
[[gnu::always_inline]] inline void store_record(uint8_t* ring, writer_slot* slot, byte_range mine, const uint8_t* text,
                                                uint32_t length, const uint8_t* header, uint32_t from, uint32_t to) {
  // The copied offset is the word's top field, so adding to it moves it on.
  auto show_from = [&](uint32_t base) {
    return [slot, shown = slot_copied(mine, base)](uint32_t stored) {
      uint64_t progress = shown + (uint64_t{stored} << SLOT_COPIED_SHIFT);
      if (slot) shared(slot->range).store(progress, std::memory_order_release);  // W5
    };
  };
  if (from < length) {
    uint32_t n = std::min(to, length) - from;
    ring_store(ring, mine.start + from, text + from, n, show_from(from));
    from += n;
  }
  if (from < to) ring_store(ring, mine.start + from, header + (from - length), to - from, show_from(from));
}

// W6: before copying `part` again, shows it in the slot by an exchange
// (seq_cst), then loads the cursor (seq_cst). A writer that took our ring
// bytes either finds the exchanged word at its L1 or L2, or did those loads,
// and so its exchange of the cursor, before ours: then we see it here and
// leave our bytes alone, our record being lapped anyway.
bool may_copy_again(uint8_t level, writer_slot* slot, byte_range mine, byte_range part) {
  if (!slot) return true;
  shared(slot->range).exchange(slot_copied(mine, part.start - mine.start), std::memory_order_seq_cst);
  int64_t cursor = cursor_of(level).load(std::memory_order_seq_cst);
  return ahead(cursor_position(cursor), mine.start + LOG_RING_SIZE) <= 0;
}

// After our copy, for a record L1 found lapping writers still busy: L2,
// then W6 and the second copy when they are all done with our bytes.
[[gnu::noinline]] void copy_again_if_whole(uint8_t level, writer_slot* slot, const lapped_writers& lapped,
                                           byte_range mine, const uint8_t* message, const uint8_t* header) {
  uint32_t length = mine.length - LOG_HEADER_SIZE, index = get_le32(header);
  byte_range again = lapped.at_risk;
  if (lapped_writers_gone(levels[level], lapped, mine, index) && may_copy_again(level, slot, mine, again))
    store_record(LogBuff[level], slot, mine, message, length, header, again.start - mine.start,
                 again.end() - mine.start);
}

void append(uint8_t level, const uint8_t* message, uint32_t length) {
  iec_time now = plc_wall_clock_read();  // as PLC_GetTime reads it
  log_header header = {0, length, plc_tick_load(), now.sec, now.nsec};
  uint32_t record = length + LOG_HEADER_SIZE;
  alignas(8) uint8_t header_bytes[LOG_HEADER_SIZE];
  encode(header, header_bytes);
  level_state& lv = levels[level];
  writer_slot* slot = take_slot(lv, level, {cursor_position(cursor_of(level).load(std::memory_order_relaxed)), record});
  if (!slot) shared(lv.slotless_writers).fetch_add(1, std::memory_order_acq_rel);
  uint32_t at;
  header.msg_index = reserve(level, record, slot, header_bytes, &at);
  byte_range mine = {at, record};
  if (slot) shared(slot->range).store(slot_copied(mine, 0), std::memory_order_release);  // W3: R2
  lapped_writers lapped;
  guard_lapped(lv, slot, mine, &lapped);  // L1: others' W1/W5/W6/W7
  if (plc_log_reserved_hook) plc_log_reserved_hook(level, header.msg_index);

  uint8_t* ring = LogBuff[level];
  store_record(ring, slot, mine, message, length, header_bytes, 0, length);  // W4: R3, R4
  ring_store(ring, at + length, header_bytes, LOG_HEADER_SIZE, [](uint32_t) {});
  if (lapped.count > 0) {
    // Nothing is left to store unless W6 shows otherwise: lappers need not
    // fear us while we look at the writers we lapped.
    if (slot) shared(slot->range).store(slot_copied(mine, record), std::memory_order_release);  // W5
    copy_again_if_whole(level, slot, lapped, mine, message, header_bytes);  // L2: others' W5/W6/W7, W0/W1
  }

  if (slot) {
    shared(slot->range).store(0, std::memory_order_release);  // W7: R2, others' L1
  } else {
    check_lapped(level, mine, header.msg_index);  // S1: later writers' W2
    shared(lv.slotless_writers).fetch_sub(1, std::memory_order_release);
  }
}

// What a reader must not trust, as seen at R2.
struct read_guard {
  int busy_count = 0;
  uint64_t busy[SLOTS_PER_LEVEL];
  int damage_count = 0;
  damage damaged[DAMAGE_ENTRIES];
  int bridge_count = 0;
  bridge bridges[BRIDGES];
};

// R2, pairs with W3/W7, L2 and S1. False when a slotless writer is copying:
// nothing can be vouched for.
bool take_guard(level_state& lv, uint32_t now, read_guard* g) {
  for (writer_slot& s : lv.slots) {
    uint64_t w = shared(s.range).load(std::memory_order_acquire);
    if (slot_range(w).length != 0) g->busy[g->busy_count++] = w;
  }
  if (shared(lv.slotless_writers).load(std::memory_order_acquire) != 0) return false;
  for (uint64_t& entry : lv.damage) {
    uint64_t w = shared(entry).load(std::memory_order_acquire);
    if (w == 0) continue;
    if (expired(damage_of(w), now))
      shared(entry).compare_exchange_strong(w, 0, std::memory_order_relaxed);
    else
      g->damaged[g->damage_count++] = damage_of(w);
  }
  for (uint64_t& entry : lv.bridges) {
    uint64_t w = shared(entry).load(std::memory_order_acquire);
    if (w != 0) g->bridges[g->bridge_count++] = bridge_of(w);
  }
  std::sort(g->bridges, g->bridges + g->bridge_count, [](const bridge& a, const bridge& b) { return a.end < b.end; });
  return true;
}

bool untrusted(const read_guard& g, byte_range r) {
  for (int i = 0; i < g.busy_count; ++i)
    if (ring_overlap(slot_range(g.busy[i]), r)) return true;
  for (int i = 0; i < g.damage_count; ++i)
    if (affects(g.damaged[i], r)) return true;
  return false;
}

// A reserved record still being copied that ends at `end`, if any.
const uint64_t* reserved_ending_at(const read_guard& g, uint32_t end) {
  for (int i = 0; i < g.busy_count; ++i)
    if ((g.busy[i] & SLOT_RESERVED) && slot_range(g.busy[i]).end() == end) return &g.busy[i];
  return nullptr;
}

// The bounds of the record ending at `end` with index `index` when it was
// reserved over bytes a writer was still copying into, if known.
const bridge* bridge_ending_at(const read_guard& g, uint32_t end, uint32_t index) {
  const bridge* last = g.bridges + g.bridge_count;
  const bridge* b = std::lower_bound(g.bridges, last, end, [](const bridge& x, uint32_t e) { return x.end < e; });
  for (; b != last && b->end == end; ++b)
    if (b->index_bits == (index & BRIDGE_INDEX_MASK)) return b;
  return nullptr;
}

struct found_record {
  log_header header;
  uint32_t text_at;
  uint32_t span;  // from the record's first byte up to the cursor's position
};

// R3: the walk back from the newest record of `cursor` along the chain of
// expected indices to the record `index`, which must lie wholly within the
// last LOG_RING_SIZE bytes reserved. Records being copied are stepped over by
// their slot's bounds, records over a late writer's bytes by their bridges;
// any other header that a writer may be storing into, or may have stored
// into late, ends the walk.
bool find_record(uint8_t* ring, int64_t cursor, uint32_t index, const read_guard& g, found_record* out) {
  uint32_t count = cursor_count(cursor);
  // Not yet logged, by the count's wrapping distance: after 2^32 messages
  // count 0 follows the newest index, 0xFFFFFFFF. A level reset holds none.
  if (static_cast<int32_t>(count - 1 - index) < 0 || host_view(cursor) == 0) return false;
  uint32_t end = cursor_position(cursor);
  uint32_t expected = count - 1;
  uint32_t behind = 0;  // bytes from `end` up to the cursor's position
  for (;; --expected) {
    if (const uint64_t* busy = reserved_ending_at(g, end)) {
      byte_range r = slot_range(*busy);
      behind += r.length;
      if (expected == index || behind > LOG_RING_SIZE) return false;
      end = r.start;
      continue;
    }
    if (const bridge* damaged = bridge_ending_at(g, end, expected)) {
      behind += damaged->length;
      if (expected == index || behind > LOG_RING_SIZE) return false;
      end -= damaged->length;
      continue;
    }
    byte_range head = {end - LOG_HEADER_SIZE, LOG_HEADER_SIZE};
    if (behind + LOG_HEADER_SIZE > LOG_RING_SIZE || untrusted(g, head)) return false;
    log_header h = load_header(ring, head.start);
    if (h.msg_index != expected || h.msg_size > LOG_MAX_MESSAGE) return false;
    behind += h.msg_size + LOG_HEADER_SIZE;
    if (behind > LOG_RING_SIZE) return false;
    byte_range text = {head.start - h.msg_size, h.msg_size};
    if (expected == index) {
      if (text.length > 0 && untrusted(g, text)) return false;
      *out = {h, text.start, behind};
      return true;
    }
    end = text.start;
  }
}

// R4: whether the record `span` bytes behind `before` still lies within the
// last ring of bytes reserved at `now`.
bool still_within_ring(int64_t before, int64_t now, uint32_t span) {
  if (now == before) return true;
  uint32_t moved = bytes_between(before, now);
  return moved != UINT32_MAX && static_cast<uint64_t>(moved) + span <= LOG_RING_SIZE;
}

}  // namespace

int32_t LogMessage(uint8_t level, const char* message, uint32_t length) {
  if (level >= LOG_LEVELS) return 0;
  if (length > LOG_MAX_MESSAGE) {  // refused on its length alone: its bytes are never read
    append(0, reinterpret_cast<const uint8_t*>(too_big_text), sizeof(too_big_text));
    return 0;
  }
  if (message == nullptr && length > 0) return 0;
  append(level, reinterpret_cast<const uint8_t*>(message), length);
  return 1;
}

uint32_t GetLogCount(uint8_t level) {
  if (level >= LOG_LEVELS) return 0;
  return cursor_count(follow_host_cursor(level, nullptr, cursor_of(level).load(std::memory_order_acquire)));  // H1
}

uint32_t GetLogMessage(uint8_t level, uint32_t index, char* dest, uint32_t capacity, uint32_t* tick_out,
                       int32_t* sec_out, int32_t* nsec_out) {
  if (level >= LOG_LEVELS) return 0;
  int64_t cursor = follow_host_cursor(level, nullptr, cursor_of(level).load(std::memory_order_acquire));  // R1: W2; H1
  read_guard guard;
  found_record record;
  uint8_t* ring = LogBuff[level];
  if (!take_guard(levels[level], cursor_position(cursor), &guard) || !find_record(ring, cursor, index, guard, &record))
    return 0;

  uint8_t text[LOG_MAX_MESSAGE];
  uint32_t size = record.header.msg_size;
  uint32_t n = std::min(capacity, size);
  ring_load(ring, record.text_at, text, n);

  int64_t now = cursor_of(level).load(std::memory_order_acquire);  // R4: W4
  if (!still_within_ring(cursor, now, record.span)) return 0;

  if (tick_out) *tick_out = record.header.msg_tick;
  if (sec_out) *sec_out = record.header.time_sec;
  if (nsec_out) *nsec_out = record.header.time_nsec;
  if (n > 0 && dest) memcpy(dest, text, n);
  return size;
}

void ResetLogCount(void) {
  for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
    int64_t seen = cursor_of(level).load(std::memory_order_acquire);
    for (;;) {
      int64_t next = make_cursor((cursor_position(seen) + LOG_RING_MASK) & ~LOG_RING_MASK, 0);
      publish_cursor(level, next);  // P1
      if (cursor_of(level).compare_exchange_weak(seen, next, std::memory_order_acq_rel, std::memory_order_acquire))
        break;
    }
  }
}
