// The log rings, white box: where records land byte for byte, what the reader
// hands out and refuses, reset, and calls outside the four levels.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "log_test_support.h"
#include "plc_clock.h"
#include "plc_main.h"
#include "plc_sync.h"

namespace {

// Every header field after the index and size is pinned to a constant, so a test can compare whole
// headers byte for byte. TICK has four different bytes, so a wrong byte order shows.
constexpr int32_t CLOCK_SEC = 1700000000;
constexpr uint16_t CLOCK_MS = 123;
constexpr uint32_t TICK = 0x01020304;

class LogRing : public ::testing::Test {
 protected:
  // Swaps the platform table's clock for a captureless lambda, which can convert to the plain
  // function pointer stored there. ResetLogCount then rewinds the cursors but leaves the ring
  // bytes of earlier tests in place, so no test may assume a zeroed ring.
  void SetUp() override {
    saved_clock_ = plc_os.wall_clock;
    plc_os.wall_clock = [](plc_wall_time* out) { *out = {CLOCK_SEC, CLOCK_MS, 0, 0}; };
    __tick = TICK;
    ResetLogCount();
  }
  // plc_os and __tick are global to the process, so without this a later test would still see the
  // fixed clock and tick.
  void TearDown() override {
    plc_os.wall_clock = saved_clock_;
    __tick = 0;
  }

  void (*saved_clock_)(plc_wall_time*) = nullptr;
};

// Distinct bytes per message length, so a misplaced piece shows.
std::string pattern(uint32_t length, uint32_t seed = 0) {
  std::string s(length, '\0');
  // Yields printable characters from '!' to 'z'. As 7 and 90 share no factor, the sequence repeats
  // only after 90 bytes, so text shifted by a few bytes does not compare equal.
  for (uint32_t i = 0; i < length; ++i) s[i] = static_cast<char>('!' + (i * 7 + seed) % 90);
  return s;
}

int32_t log_text(uint8_t level, const std::string& text) {
  return LogMessage(level, text.data(), static_cast<uint32_t>(text.size()));
}

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  // Lowest byte first, whatever the host's own order: 0x01020304 becomes 04 03 02 01.
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// The 20 header bytes are five little-endian words: index, text size, tick, seconds and
// nanoseconds. The clock's 123 ms appear as 123000000 ns.
std::string expected_header(uint32_t index, uint32_t size) {
  return le32(index) + le32(size) + le32(TICK) + le32(CLOCK_SEC) + le32(CLOCK_MS * 1000000u);
}

// Positions are ring offsets. The text comes first and its header follows directly, so header_at
// is message_at + length, and offset_after a further 20 bytes on, both modulo the ring size.
struct layout_case {
  const char* name;
  uint32_t filler;  // length of a message logged first to place the cursor; UINT32_MAX: none
  uint32_t length;
  uint32_t message_at;
  uint32_t header_at;
  uint32_t offset_after;
};

constexpr uint32_t NONE = UINT32_MAX;

// In the second case the filler takes 16360 + 20 bytes, so the text starts at 16380: 4 bytes fit,
// 6 wrap, the header lies at 6 and the cursor ends at 26. In the third the header starts at 16370,
// so 14 bytes fit: index, size, tick and half of the seconds.
const layout_case layout_cases[] = {
    {"first message", NONE, 5, 0, 5, 25},
    {"message split at the ring end", 16360, 10, 16380, 6, 26},
    {"header split inside time_sec", 100, 16250, 120, 16370, 6},
    {"record ends at the ring end", 100, 16244, 120, 16364, 0},
    {"longest message", NONE, LOG_MAX_MESSAGE, 0, 16363, 16383},
    {"zero-length message", NONE, 0, 0, 0, 20},
};

TEST_F(LogRing, RecordsLandByteForByte) {
  for (const layout_case& c : layout_cases) {
    SCOPED_TRACE(c.name);
    ResetLogCount();
    uint32_t index = 0;
    if (c.filler != NONE) {
      ASSERT_EQ(log_text(2, pattern(c.filler, 1)), 1);
      index = 1;
    }
    std::string text = pattern(c.length, 2);
    ASSERT_EQ(log_text(2, text), 1);

    // The raw bytes are checked before the reader is used, so a writer and a reader that share the
    // same layout error cannot hide it from each other.
    EXPECT_EQ(ring_bytes(2, c.message_at, c.length), text);
    EXPECT_EQ(ring_bytes(2, c.header_at, LOG_HEADER_SIZE), expected_header(index, c.length));
    EXPECT_EQ(cursor_offset(2), c.offset_after);
    EXPECT_EQ(cursor_count(2), index + 1);
    EXPECT_EQ(GetLogCount(2), index + 1);

    log_read r = read_log(2, index);
    EXPECT_EQ(r.result, c.length);
    EXPECT_EQ(r.copied.substr(0, c.length), text);
    EXPECT_EQ(r.tick, TICK);
    EXPECT_EQ(r.sec, CLOCK_SEC);
    EXPECT_EQ(r.nsec, CLOCK_MS * 1000000);
  }
}

// Every start alignment and short length: the record's bytes land, and the
// bytes on either side of it stay as they were.
TEST_F(LogRing, RecordsTouchNoByteOutsideThem) {
  for (uint32_t filler = 0; filler < 16; ++filler)
    for (uint32_t length = 0; length <= 40; ++length) {
      SCOPED_TRACE(std::to_string(filler) + " bytes before, " + std::to_string(length) + " long");
      ResetLogCount();
      ASSERT_EQ(log_text(2, pattern(filler, 3)), 1);
      // The filler's record is at least 20 bytes long, so at - 8 cannot drop below zero.
      uint32_t at = cursor_offset(2), record = length + LOG_HEADER_SIZE;
      // Both neighbours must be captured before the second message is logged. The 8 bytes in front
      // are the end of the filler's header; those behind are whatever earlier rounds left there.
      std::string before = ring_bytes(2, at - 8, 8), after = ring_bytes(2, at + record, 8);
      std::string text = pattern(length, 4);
      ASSERT_EQ(log_text(2, text), 1);
      EXPECT_EQ(ring_bytes(2, at - 8, 8), before);
      EXPECT_EQ(ring_bytes(2, at, length), text);
      EXPECT_EQ(ring_bytes(2, at + length, LOG_HEADER_SIZE), expected_header(1, length));
      EXPECT_EQ(ring_bytes(2, at + record, 8), after);
      EXPECT_EQ(read_log(2, 1).copied.substr(0, length), text);
    }
}

TEST_F(LogRing, TooLongMessageLogsTheErrorAtLevelZeroInstead) {
  std::string big(LOG_MAX_MESSAGE + 1, 'x');
  EXPECT_EQ(log_text(2, big), 0);
  EXPECT_EQ(GetLogCount(2), 0u);
  ASSERT_EQ(GetLogCount(0), 1u);
  // The text has 31 characters and the logged size includes its terminating zero, so the length 32
  // is given explicitly; without it the string would end before that zero.
  std::string error("Logging error : message too big\0", 32);
  log_read r = read_log(0, 0);
  EXPECT_EQ(r.result, 32u);
  EXPECT_EQ(r.copied.substr(0, 32), error);
  EXPECT_EQ(ring_bytes(0, 0, 32), error);

  EXPECT_EQ(log_text(0, big), 0);
  EXPECT_EQ(GetLogCount(0), 2u);
  EXPECT_EQ(read_log(0, 1).copied.substr(0, 32), error);

  // The null pointer shows that the length is judged before the text is touched. The error record
  // is still written, unlike for a null text of acceptable length, which leaves the rings
  // unchanged.
  EXPECT_EQ(LogMessage(3, nullptr, LOG_MAX_MESSAGE + 1), 0) << "the length alone refuses it";
  EXPECT_EQ(GetLogCount(0), 3u);
  EXPECT_EQ(read_log(0, 2).copied.substr(0, 32), error);
}

TEST_F(LogRing, CapacityTruncatesTheCopyButNotTheResult) {
  ASSERT_EQ(log_text(1, "hello"), 1);
  // read_log gives the destination one byte more than the capacity it reports, so the fourth byte
  // must still be the sentinel. The result stays 5, which lets a caller detect the truncation.
  log_read r = read_log(1, 0, 3);
  EXPECT_EQ(r.result, 5u);
  EXPECT_EQ(r.copied, std::string("hel") + DEST_SENTINEL);

  r = read_log(1, 0, 0);
  EXPECT_EQ(r.result, 5u);
  EXPECT_EQ(r.copied, std::string(1, DEST_SENTINEL));
  EXPECT_EQ(r.tick, TICK);
}

TEST_F(LogRing, ZeroLengthMessageReturnsZeroButFillsTheOutputs) {
  // A result of 0 also means "no such message", so only the filled tick and time tell an empty
  // message from a missing one.
  ASSERT_EQ(LogMessage(3, nullptr, 0), 1);
  log_read r = read_log(3, 0);
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.tick, TICK);
  EXPECT_EQ(r.sec, CLOCK_SEC);
  EXPECT_EQ(r.nsec, CLOCK_MS * 1000000);
  EXPECT_EQ(r.copied.find_first_not_of(DEST_SENTINEL), std::string::npos);
}

TEST_F(LogRing, MissingMessagesWriteNothing) {
  for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
    EXPECT_EQ(GetLogCount(level), 0u);
    EXPECT_TRUE(untouched(read_log(level, 0)));
  }
  ASSERT_EQ(log_text(1, "one"), 1);
  ASSERT_EQ(log_text(1, "two"), 1);
  EXPECT_EQ(read_log(1, 0).copied.substr(0, 3), "one");
  // Two messages have indices 0 and 1, so 2 is the first index not yet logged.
  EXPECT_TRUE(untouched(read_log(1, 2)));
  EXPECT_TRUE(untouched(read_log(1, 0xFFFFFFFF)));
}

// 200 records of 120 bytes: 24000 bytes, so the ring holds bytes 7616 to
// 23999. Record 63 starts at 7560: its header (at 7660) is intact but the
// start of its text is gone, so it must not be handed out.
TEST_F(LogRing, OnlyRecordsWhollyWithinTheLastRingAreFound) {
  const uint32_t count = 200, length = 100;
  for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(log_text(1, pattern(length, i)), 1);
  EXPECT_EQ(cursor_offset(1), (count * (length + LOG_HEADER_SIZE)) % LOG_RING_SIZE);

  EXPECT_EQ(ring_bytes(1, 63 * 120 + 100, 4), le32(63));
  EXPECT_TRUE(untouched(read_log(1, 63)));
  EXPECT_TRUE(untouched(read_log(1, 0)));
  // Record 64 starts at 7680, past the oldest byte kept at 7616, so it is the first one whole.
  // Records 64 to 199 take 136 * 120 = 16320 bytes of the 16384.
  for (uint32_t i = 64; i < count; ++i) {
    log_read r = read_log(1, i);
    ASSERT_EQ(r.result, length) << i;
    EXPECT_EQ(r.copied.substr(0, length), pattern(length, i)) << i;
  }
}

// The longest record leaves one byte; the next record overwrites the first
// bytes of its text while its header survives.
TEST_F(LogRing, WrapOntoTheLongestRecordHidesIt) {
  // This record fills bytes 0 to 16382. "abc" then lands at 16383, 0 and 1 and its header at 2 to
  // 21, all clear of the first header at 16363.
  ASSERT_EQ(log_text(0, pattern(LOG_MAX_MESSAGE)), 1);
  ASSERT_EQ(log_text(0, "abc"), 1);
  EXPECT_EQ(ring_bytes(0, 16363, 4), le32(0));
  EXPECT_TRUE(untouched(read_log(0, 0)));
  EXPECT_EQ(read_log(0, 1).copied.substr(0, 3), "abc");
}

// A host may build a ring by hand: records placed in LogBuff and a cursor
// stored into LogCursor. Reads follow that cursor, and the next message
// lands where it says, wrapping at the ring's end.
TEST_F(LogRing, ACursorStoredByTheHostIsFollowed) {
  ASSERT_EQ(log_text(3, "before"), 1);
  const std::string record = "hand" + expected_header(41, 4);
  // Places the 24 bytes at 16356 to 16379, so that the record ends exactly where the stored
  // cursor, 16380, says the next one begins.
  for (uint32_t i = 0; i < record.size(); ++i) LogBuff[3][LOG_RING_SIZE - 4 - record.size() + i] = record[i];
  LogCursor[3] = int64_t{42} << 32 | (LOG_RING_SIZE - 4);

  EXPECT_EQ(GetLogCount(3), 42u);
  EXPECT_EQ(read_log(3, 41).copied.substr(0, 4), "hand");
  // The cursor now counts 42 messages ending at 16380, so index 0 is refused although its bytes
  // still lie at 0 to 25.
  EXPECT_TRUE(untouched(read_log(3, 0)));
  ASSERT_EQ(log_text(3, "0123456789"), 1);
  EXPECT_EQ(ring_bytes(3, LOG_RING_SIZE - 4, 10), "0123456789");
  EXPECT_EQ(ring_bytes(3, 6, LOG_HEADER_SIZE), expected_header(42, 10));
  EXPECT_EQ(LogCursor[3], int64_t{43} << 32 | 26);
  EXPECT_EQ(read_log(3, 42).copied.substr(0, 10), "0123456789");
  EXPECT_EQ(read_log(3, 41).copied.substr(0, 4), "hand");
}

// After 2^32 messages the count wraps to 0 while the newest record, index
// 0xFFFFFFFF, and the ones before it are still in the ring.
TEST_F(LogRing, RecordsAreFoundAcrossTheCountsWrap) {
  // The two messages take indices 0xFFFFFFFE and 0xFFFFFFFF and the count becomes 0. A plain
  // "index < count" test would refuse both; the distance has to be taken in 32 bits, where 0 -
  // 0xFFFFFFFF is 1.
  LogCursor[3] = int64_t{0xFFFFFFFE} << 32;
  ASSERT_EQ(log_text(3, "second last"), 1);
  ASSERT_EQ(log_text(3, "last"), 1);
  ASSERT_EQ(GetLogCount(3), 0u);
  EXPECT_EQ(read_log(3, 0xFFFFFFFF).copied.substr(0, 4), "last");
  EXPECT_EQ(read_log(3, 0xFFFFFFFE).copied.substr(0, 11), "second last");
  EXPECT_TRUE(untouched(read_log(3, 0))) << "not yet logged";
}

TEST_F(LogRing, ResetEmptiesEveryLevelAndKeepsTheBytes) {
  for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
    ASSERT_EQ(log_text(level, "aaaaa"), 1);
    ASSERT_EQ(log_text(level, "bbbbb"), 1);
  }
  std::vector<uint8_t> before(&LogBuff[0][0], &LogBuff[0][0] + sizeof(LogBuff));
  ResetLogCount();
  EXPECT_EQ(0, memcmp(before.data(), LogBuff, sizeof(LogBuff)));
  for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
    EXPECT_EQ(LogCursor[level], 0);
    EXPECT_EQ(GetLogCount(level), 0u);
    EXPECT_TRUE(untouched(read_log(level, 0)));
    EXPECT_TRUE(untouched(read_log(level, 1)));
  }

  ASSERT_EQ(log_text(2, "ccccc"), 1);
  EXPECT_EQ(ring_bytes(2, 0, 5), "ccccc");
  EXPECT_EQ(read_log(2, 0).copied.substr(0, 5), "ccccc");
  // The old record 1 still lies whole at bytes 25 to 49, right behind the new one and with a
  // matching index in its header. Only the count keeps it from being returned.
  EXPECT_TRUE(untouched(read_log(2, 1)));
}

TEST_F(LogRing, CallsOutsideTheFourLevelsTouchNothing) {
  ASSERT_EQ(log_text(0, "kept"), 1);
  std::vector<uint8_t> ring(&LogBuff[0][0], &LogBuff[0][0] + sizeof(LogBuff));
  std::vector<int64_t> cursors;
  for (int64_t c : LogCursor) cursors.push_back(c);
  std::string big(LOG_MAX_MESSAGE + 1, 'x');
  for (int level : {4, 5, 255}) {
    SCOPED_TRACE(level);
    EXPECT_EQ(LogMessage(static_cast<uint8_t>(level), "x", 1), 0);
    // A message that is also too long must not leave the error record at level 0 either; the
    // comparison of all rings and cursors below would show it.
    EXPECT_EQ(log_text(static_cast<uint8_t>(level), big), 0);
    EXPECT_EQ(GetLogCount(static_cast<uint8_t>(level)), 0u);
    EXPECT_TRUE(untouched(read_log(static_cast<uint8_t>(level), 0)));
  }
  EXPECT_EQ(LogMessage(0, nullptr, 3), 0);
  EXPECT_EQ(0, memcmp(ring.data(), LogBuff, sizeof(LogBuff)));
  for (uint8_t level = 0; level < LOG_LEVELS; ++level) EXPECT_EQ(LogCursor[level], cursors[level]);
}

}  // namespace
