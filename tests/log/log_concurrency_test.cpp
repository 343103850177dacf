// Several writers and validating readers on one level, with and without
// resets running beside them: every message handed out is intact, and
// nothing is lost or duplicated. Once the writers are done, every record
// within the last ring of bytes is found.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "log_reservations.h"
#include "log_test_support.h"

namespace {

constexpr uint8_t LEVEL = 1;
constexpr int WRITERS = 4;
constexpr uint32_t MIN_WRITES = 5000;  // per writer; about 280 times round the ring in all

uint32_t fnv1a(const uint8_t* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// writer id (1 byte), sequence (4), filler whose length and bytes follow
// from both, then the hash of everything before it (4).
uint32_t message_length(uint8_t writer, uint32_t seq) { return 9 + (seq * 37 + writer * 11) % 400; }

std::vector<uint8_t> make_message(uint8_t writer, uint32_t seq, uint32_t length) {
  std::vector<uint8_t> m(length);
  m[0] = writer;
  memcpy(&m[1], &seq, 4);
  for (size_t i = 5; i + 4 < m.size(); ++i) m[i] = static_cast<uint8_t>(writer * 31 + seq * 7 + i);
  uint32_t h = fnv1a(m.data(), m.size() - 4);
  memcpy(&m[m.size() - 4], &h, 4);
  return m;
}
std::vector<uint8_t> make_message(uint8_t writer, uint32_t seq) {
  return make_message(writer, seq, message_length(writer, seq));
}

int32_t log_message(const std::vector<uint8_t>& m) {
  return LogMessage(LEVEL, reinterpret_cast<const char*>(m.data()), static_cast<uint32_t>(m.size()));
}

// A message read back whole must be exactly what its writer logged, with the
// length `length_of` gives it.
template <typename Length>
bool intact(const std::string& text, uint32_t size, std::pair<uint8_t, uint32_t>* id, Length length_of) {
  if (size < 9 || text.size() < size) return false;
  uint8_t writer = static_cast<uint8_t>(text[0]);
  uint32_t seq;
  memcpy(&seq, &text[1], 4);
  if (size != length_of(writer, seq)) return false;
  std::vector<uint8_t> expected = make_message(writer, seq, size);
  if (memcmp(expected.data(), text.data(), size) != 0) return false;
  *id = {writer, seq};
  return true;
}
bool intact(const std::string& text, uint32_t size, std::pair<uint8_t, uint32_t>* id) {
  return text.size() >= 1 && static_cast<uint8_t>(text[0]) < WRITERS && intact(text, size, id, message_length);
}

struct shared_state {
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> reads_ok{0};
  std::atomic<uint32_t> reads_corrupt{0};
  std::atomic<uint32_t> writes[WRITERS] = {};
};

void writer_loop(shared_state& s, uint8_t writer) {
  for (uint32_t seq = 0; !s.stop.load() || seq < MIN_WRITES; ++seq) {
    if (log_message(make_message(writer, seq)) != 1) return;
    s.writes[writer].store(seq + 1);
    if (seq % 64 == 0) std::this_thread::yield();
  }
}

// Reads the newest message and ones further back, whole or cut short.
void reader_loop(shared_state& s, unsigned seed) {
  std::vector<char> dest(LOG_RING_SIZE);
  uint32_t tick;
  int32_t sec, nsec;
  while (!s.stop.load()) {
    uint32_t count = GetLogCount(LEVEL);
    if (count == 0) continue;
    seed = seed * 1103515245u + 12345u;
    uint32_t back = (seed >> 8) % 160;
    uint32_t index = count - 1 - std::min(back, count - 1);
    uint32_t capacity = (seed >> 4) % 4 == 0 ? 5 : LOG_RING_SIZE;
    uint32_t size = GetLogMessage(LEVEL, index, dest.data(), capacity, &tick, &sec, &nsec);
    if (size == 0) continue;
    std::pair<uint8_t, uint32_t> id;
    bool ok = capacity >= size ? intact(std::string(dest.data(), size), size, &id)
                               : size >= 9 && static_cast<uint8_t>(dest[0]) < WRITERS;
    (ok ? s.reads_ok : s.reads_corrupt).fetch_add(1);
  }
}

// Runs writers and readers (and `extra`, if any) until every writer has
// logged MIN_WRITES and the readers have `wanted_reads` good reads, or a
// generous deadline passes.
template <typename Extra>
void run(shared_state& s, uint32_t wanted_reads, Extra extra) {
  std::vector<std::thread> threads;
  for (int w = 0; w < WRITERS; ++w) threads.emplace_back(writer_loop, std::ref(s), static_cast<uint8_t>(w));
  for (unsigned r = 0; r < 2; ++r) threads.emplace_back(reader_loop, std::ref(s), r + 1);
  threads.emplace_back(extra);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto writers_done = [&] {
    for (auto& w : s.writes)
      if (w.load() < MIN_WRITES) return false;
    return true;
  };
  while (std::chrono::steady_clock::now() < deadline && (!writers_done() || s.reads_ok.load() < wanted_reads))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  s.stop.store(true);
  for (auto& t : threads) t.join();
}

TEST(LogConcurrency, WritersAndReadersOnOneLevel) {
  ResetLogCount();
  shared_state s;
  run(s, 1000, [] {});

  EXPECT_EQ(s.reads_corrupt.load(), 0u);
  EXPECT_GT(s.reads_ok.load(), 0u);
  uint32_t total = 0;
  for (auto& w : s.writes) total += w.load();
  ASSERT_EQ(GetLogCount(LEVEL), total);

  // Quiet now. The newest messages are intact and each writer's appears once;
  // a writer that others overtook by a whole ring during its copy has
  // hidden the messages logged before its check (answer 0), never corrupt.
  std::set<std::pair<uint8_t, uint32_t>> seen;
  for (uint32_t i = total; i-- > total - 30;) {
    log_read r = read_log(LEVEL, i);
    if (r.result == 0) continue;
    std::pair<uint8_t, uint32_t> id;
    ASSERT_TRUE(intact(r.copied, r.result, &id)) << i;
    EXPECT_TRUE(seen.insert(id).second);
  }
  // Whatever was hidden, messages logged from now on are all found.
  for (uint32_t seq = 0; seq < 30; ++seq) ASSERT_EQ(log_message(make_message(0, MIN_WRITES * 2 + seq)), 1);
  for (uint32_t i = total; i < total + 30; ++i) {
    log_read r = read_log(LEVEL, i);
    std::pair<uint8_t, uint32_t> id;
    ASSERT_TRUE(intact(r.copied, r.result, &id)) << i;
    EXPECT_EQ(id, std::make_pair(uint8_t{0}, MIN_WRITES * 2 + (i - total)));
  }
}

TEST(LogConcurrency, ResetsBesideWritersAndReaders) {
  ResetLogCount();
  shared_state s;
  std::atomic<uint32_t> resets{0};
  run(s, 200, [&] {
    do {
      ResetLogCount();
      resets.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (!s.stop.load());
  });

  EXPECT_EQ(s.reads_corrupt.load(), 0u);
  EXPECT_GT(resets.load(), 0u);
  ResetLogCount();
  EXPECT_EQ(GetLogCount(LEVEL), 0u);
  ASSERT_EQ(LogMessage(LEVEL, "after", 5), 1);
  EXPECT_EQ(read_log(LEVEL, 0).copied.substr(0, 5), "after");
}

// Runs `writers` threads, each logging `per_writer` messages of the lengths
// `length_of` gives, all at once; on Linux the threads share two CPUs, so
// they preempt one another mid-copy. Returns what each message waited for.
template <typename Length>
std::vector<log_reservation> burst(uint8_t writers, uint32_t per_writer, Length length_of) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  std::vector<std::vector<log_reservation>> noted(writers);
  plc_log_reserved_hook = note_reserved_index;
  for (uint8_t w = 0; w < writers; ++w)
    threads.emplace_back([&, w] {
#if defined(__linux__)
      cpu_set_t two;
      CPU_ZERO(&two);
      CPU_SET(0, &two);
      CPU_SET(1, &two);
      sched_setaffinity(0, sizeof two, &two);
#endif
      while (!go.load()) std::this_thread::yield();
      for (uint32_t seq = 0; seq < per_writer; ++seq) {
        std::vector<uint8_t> m = make_message(w, seq, length_of(w, seq));
        noted[w].push_back(log_noting_reservation(LEVEL, m.data(), static_cast<uint32_t>(m.size())));
      }
    });
  go.store(true);
  for (auto& t : threads) t.join();
  plc_log_reserved_hook = nullptr;
  std::vector<log_reservation> all;
  for (auto& n : noted) all.insert(all.end(), n.begin(), n.end());
  return all;
}

// Writers racing to their last messages publish the cursor hosts read out
// of order; once none is reserving, it is the newest all the same: its
// offset is where the newest header ends.
TEST(LogConcurrency, TheCursorHostsReadIsTheNewestOnceWritersStop) {
  ResetLogCount();
  for (int round = 0; round < 300; ++round) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (uint8_t w = 0; w < 4; ++w)
      threads.emplace_back([&] {
        ready.fetch_add(1);
        while (ready.load() < 4) {
        }
        for (int i = 0; i < 8; ++i) LogMessage(LEVEL, "racing", 6);
      });
    for (auto& t : threads) t.join();
    uint32_t count = GetLogCount(LEVEL), newest;
    ASSERT_EQ(cursor_count(LEVEL), count) << round;
    memcpy(&newest, ring_bytes(LEVEL, cursor_offset(LEVEL) - LOG_HEADER_SIZE, 4).data(), 4);
    ASSERT_EQ(newest, count - 1) << round;
  }
}

// The newest `records` messages are all found, intact, each once.
template <typename Length>
void expect_newest_found(uint32_t records, Length length_of) {
  std::set<std::pair<uint8_t, uint32_t>> seen;
  uint32_t count = GetLogCount(LEVEL);
  for (uint32_t i = count - records; i < count; ++i) {
    log_read r = read_log(LEVEL, i);
    std::pair<uint8_t, uint32_t> id;
    ASSERT_TRUE(intact(r.copied, r.result, &id, length_of)) << i;
    EXPECT_TRUE(seen.insert(id).second) << i;
  }
}

// A record of 16000 bytes, then eight writers of 10-byte messages whose
// records (544 of 30 bytes) fill the ring but for 64 bytes: no writer can be
// lapped, so all of them are found; the long one no longer lies wholly in
// the ring.
TEST(LogConcurrency, ShortRecordsAfterALongOneAreAllFound) {
  ResetLogCount();
  std::string long_text(16000, 'L');
  ASSERT_EQ(LogMessage(LEVEL, long_text.data(), 16000), 1);
  auto ten = [](uint8_t, uint32_t) { return 10u; };
  burst(8, 68, ten);
  ASSERT_EQ(GetLogCount(LEVEL), 1u + 8 * 68);
  expect_newest_found(8 * 68, ten);
  EXPECT_TRUE(untouched(read_log(LEVEL, 0)));
}

// Twenty bursts of eight writers, up to 200 bytes each, 128 records and
// fewer than 16384 bytes per burst: after each, the whole burst is found.
TEST(LogConcurrency, EveryBurstIsFoundWhole) {
  ResetLogCount();
  auto up_to_200 = [](uint8_t w, uint32_t seq) { return 9 + (seq * 37 + w * 11) % 192; };
  for (int b = 0; b < 20; ++b) {
    SCOPED_TRACE(b);
    burst(8, 16, up_to_200);
    expect_newest_found(8 * 16, up_to_200);
  }
}

// The newest records of the level, walked back from the cursor by their raw
// headers while they fit in the ring together: each must read, unless its
// bytes in the ring are no longer what its writer logged (a writer lapped
// mid-copy stored into them late) or it lapped a writer held up in its
// reservation, and what reads must be intact.
template <typename Length>
void expect_every_intact_newest_found(Length length_of, const std::vector<log_reservation>& noted) {
  uint32_t count = GetLogCount(LEVEL);
  uint32_t end = cursor_offset(LEVEL), used = 0;
  for (uint32_t index = count; index-- > 0;) {
    std::string head = ring_bytes(LEVEL, end - LOG_HEADER_SIZE, 8);
    uint32_t raw_index, size;
    memcpy(&raw_index, head.data(), 4);
    memcpy(&size, head.data() + 4, 4);
    if (raw_index != index || used + size + LOG_HEADER_SIZE > LOG_RING_SIZE) return;
    used += size + LOG_HEADER_SIZE;
    end -= size + LOG_HEADER_SIZE;
    log_read r = read_log(LEVEL, index);
    std::pair<uint8_t, uint32_t> id;
    if (r.result != 0) {
      ASSERT_TRUE(intact(r.copied, r.result, &id, length_of)) << index;
      continue;
    }
    std::string raw = ring_bytes(LEVEL, end, size);
    EXPECT_FALSE(intact(raw, size, &id, length_of) && !laps_a_held_up_writer(noted, LEVEL, index))
        << "message " << index << " of " << size << " bytes, " << used << " bytes from the newest end, is intact in "
        << "the ring but does not read";
  }
}

// Bursts of eight writers on two CPUs, most messages short and one in ten
// up to the longest: large records lap writers still copying, and whatever
// no late store reached must still read once all have finished. Under the
// sanitizers every copy is many times slower, so writers are far more
// often caught in the short moments where a lapper cannot tell whether
// their stores came before its own copy, and it rightly refuses its record:
// fewer bursts there keep such a refusal rare.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int LAPPED_BURSTS = 3;
#else
constexpr int LAPPED_BURSTS = 10;
#endif
TEST(LogConcurrency, IntactNewestRecordsReadAfterLongOnesLapped) {
  ResetLogCount();
  auto mixed = [](uint8_t w, uint32_t seq) {
    uint32_t k = seq * 2654435761u + w * 40503u;
    return k % 10 == 0 ? 9 + (k >> 8) % (LOG_MAX_MESSAGE - 8) : 9 + (k >> 8) % 250;
  };
  std::vector<log_reservation> noted;
  for (int b = 0; b < LAPPED_BURSTS; ++b) {
    SCOPED_TRACE(b);
    std::vector<log_reservation> more = burst(8, 200, mixed);
    noted.insert(noted.end(), more.begin(), more.end());
    expect_every_intact_newest_found(mixed, noted);
  }
}

}  // namespace
