// Writers held between their reservation and their copy (as a thread stopped
// by a debugger or preempted would be): they hide only the records whose
// bytes they may still store into, a reset does not wait for them, and the
// bytes they store late are never handed out as part of another record.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_test_support.h"

namespace {

constexpr uint8_t LEVEL = 2;

// Holds a writer thread inside the reservation hook until the test releases
// it.
struct writer_gate {
  std::mutex lock;
  std::condition_variable changed;
  bool held = false;
  bool open = false;
};
thread_local writer_gate* my_gate = nullptr;

void hold_in_gate(uint8_t, uint32_t) {
  writer_gate* gate = my_gate;
  if (!gate) return;
  std::unique_lock<std::mutex> l(gate->lock);
  gate->held = true;
  gate->changed.notify_all();
  gate->changed.wait(l, [&] { return gate->open; });
}

// A writer thread that stops between its reservation and its copy.
class stalled_writer {
 public:
  explicit stalled_writer(std::string text)
      : text_(std::move(text)), thread_([this] {
          my_gate = &gate_;
          LogMessage(LEVEL, text_.data(), static_cast<uint32_t>(text_.size()));
        }) {
    std::unique_lock<std::mutex> l(gate_.lock);
    gate_.changed.wait(l, [this] { return gate_.held; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> l(gate_.lock);
      gate_.open = true;
    }
    gate_.changed.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  ~stalled_writer() { release(); }

 private:
  std::string text_;
  writer_gate gate_;
  std::thread thread_;
};

class LogStall : public ::testing::Test {
 protected:
  void SetUp() override {
    plc_log_reserved_hook = hold_in_gate;
    ResetLogCount();
  }
  void TearDown() override { plc_log_reserved_hook = nullptr; }
};

std::string text_for(uint32_t n, uint32_t length) {
  std::string s(length, '\0');
  for (uint32_t i = 0; i < length; ++i) s[i] = static_cast<char>('A' + (n * 7 + i) % 26);
  return s;
}

void log_numbered(uint32_t from, uint32_t count, uint32_t length) {
  for (uint32_t n = from; n < from + count; ++n) {
    std::string t = text_for(n, length);
    ASSERT_EQ(LogMessage(LEVEL, t.data(), length), 1);
  }
}

bool reads_as(uint32_t index, uint32_t n, uint32_t length) {
  log_read r = read_log(LEVEL, index);
  return r.result == length && r.copied.substr(0, length) == text_for(n, length);
}

bool ring_overlap(uint32_t a, uint32_t a_len, uint32_t b, uint32_t b_len) {
  return ((b - a) & LOG_RING_MASK) < a_len || ((a - b) & LOG_RING_MASK) < b_len;
}

// Records of 30 bytes (10 of text) before and after a writer stopped in the
// middle: the newer ones are found, the older ones too (the walk steps over
// the stopped record by its slot), and the stopped one is not.
TEST_F(LogStall, StoppedWriterHidesOnlyItsOwnRecord) {
  log_numbered(0, 5, 10);
  stalled_writer stopped(std::string(40, 'S'));
  log_numbered(6, 5, 10);

  EXPECT_EQ(GetLogCount(LEVEL), 11u);
  EXPECT_TRUE(untouched(read_log(LEVEL, 5)));
  for (uint32_t i : {0u, 4u, 6u, 10u}) EXPECT_TRUE(reads_as(i, i, 10)) << i;

  stopped.release();
  EXPECT_EQ(read_log(LEVEL, 5).copied.substr(0, 40), std::string(40, 'S'));
  for (uint32_t i = 0; i < 11; ++i) EXPECT_NE(read_log(LEVEL, i).result, 0u) << i;
}

// A stopped writer lapped by more than a ring of newer records: while it is
// stopped, and after it stored its bytes late, exactly the records sharing
// ring bytes with it are refused; records logged after it finished are all
// found, also on those bytes.
TEST_F(LogStall, LappedWriterRefusesOnlyTheRecordsItMayHaveOverwritten) {
  const uint32_t before = 3, length = 10, record = length + LOG_HEADER_SIZE, stopped_length = 300;
  log_numbered(0, before, length);
  uint32_t stopped_at = cursor_offset(LEVEL);
  stalled_writer stopped(std::string(stopped_length, 'S'));
  const uint32_t newer = LOG_RING_SIZE / record + 20;
  log_numbered(before + 1, newer, length);
  uint32_t end = cursor_offset(LEVEL);

  auto check_window = [&] {
    uint32_t readable = 0;
    for (uint32_t k = 0; k < LOG_RING_SIZE / record; ++k) {
      uint32_t index = before + newer - k;
      uint32_t at = (end - (k + 1) * record) & LOG_RING_MASK;
      bool shares = ring_overlap(at, record, stopped_at, stopped_length + LOG_HEADER_SIZE);
      if (shares) {
        EXPECT_TRUE(untouched(read_log(LEVEL, index))) << index;
      } else {
        EXPECT_TRUE(reads_as(index, index, length)) << index;
        ++readable;
      }
    }
    EXPECT_GE(readable, LOG_RING_SIZE / record - (stopped_length + LOG_HEADER_SIZE) / record - 2);
  };
  check_window();
  stopped.release();
  EXPECT_EQ(ring_bytes(LEVEL, stopped_at, stopped_length), std::string(stopped_length, 'S'));
  check_window();

  log_numbered(before + 1 + newer, newer, length);
  for (uint32_t k = 0; k < LOG_RING_SIZE / record; ++k) {
    uint32_t index = before + 2 * newer - k;
    EXPECT_TRUE(reads_as(index, index, length)) << index;
  }
}

// Reset races with a writer held between reservation and copy. The reset
// returns at once; records logged after it that share ring bytes with the
// held writer's range are refused while it may still store into them, and
// after, when it stored there late; all others are found. The held writer's
// text never shows under a new index.
struct reset_race {
  const char* name;
  uint32_t bytes_before;    // text of one record logged before the held one
  uint32_t held_length;     // text of the held record
  uint32_t after_records;   // records of 30 bytes logged after the reset
  bool release_before_new;  // the held writer finishes before they are logged
};

const reset_race reset_races[] = {
    {"held range clear of the new records", 4000, 100, 20, false},
    {"new records run over the held range", 100, 200, 40, false},
    {"held writer finishes before the new records", 100, 200, 40, true},
    {"held record wraps the ring end", LOG_RING_SIZE - 60, 200, 20, false},
};

TEST_F(LogStall, ResetRacesWithAHeldWriter) {
  for (const reset_race& c : reset_races) {
    SCOPED_TRACE(c.name);
    ResetLogCount();
    std::string first(c.bytes_before, 'f');
    ASSERT_EQ(LogMessage(LEVEL, first.data(), c.bytes_before), 1);
    uint32_t held_at = cursor_offset(LEVEL);
    uint32_t held_record = c.held_length + LOG_HEADER_SIZE;
    stalled_writer held(std::string(c.held_length, 'H'));

    auto reset = std::async(std::launch::async, ResetLogCount);
    ASSERT_EQ(reset.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(GetLogCount(LEVEL), 0u);
    EXPECT_EQ(cursor_offset(LEVEL), 0u);
    if (c.release_before_new) held.release();

    log_numbered(0, c.after_records, 10);
    auto check = [&] {
      for (uint32_t i = 0; i < c.after_records; ++i) {
        bool shares = !c.release_before_new && ring_overlap(i * 30, 30, held_at, held_record);
        if (shares)
          EXPECT_TRUE(untouched(read_log(LEVEL, i))) << i;
        else
          EXPECT_TRUE(reads_as(i, i, 10)) << i;
      }
    };
    check();
    held.release();
    check();
    EXPECT_EQ(GetLogCount(LEVEL), c.after_records);
  }
}

// A writer whose record takes ring bytes of one still copying there, both
// held before their copies. When the lapped writer finishes first, nothing
// can store into the lapper's record once it has copied, and it is found.
// When the lapper finishes first, the late bytes land in its record, which
// stays refused.
TEST_F(LogStall, LapperIsFoundUnlessTheLappedWriterFinishesAfterIt) {
  const std::string early(12000, 'E'), late(8000, 'L');
  for (bool lapped_first : {true, false}) {
    SCOPED_TRACE(lapped_first ? "lapped writer first" : "lapper first");
    ResetLogCount();
    {
      stalled_writer lapped(early);  // ring bytes 0 to 12019
      stalled_writer lapper(late);   // 12020 to 16383, then 0 to 3655
      (lapped_first ? lapped : lapper).release();
      (lapped_first ? lapper : lapped).release();
    }
    EXPECT_TRUE(untouched(read_log(LEVEL, 0))) << "no longer wholly within the ring";
    if (lapped_first) {
      log_read r = read_log(LEVEL, 1);
      EXPECT_EQ(r.result, late.size());
      EXPECT_EQ(r.copied.substr(0, late.size()), late);
    } else {
      EXPECT_TRUE(untouched(read_log(LEVEL, 1)));
      EXPECT_EQ(ring_bytes(LEVEL, 0, 3656), early.substr(0, 3656));
    }
    log_numbered(2, 1, 10);
    EXPECT_TRUE(reads_as(2, 2, 10)) << "the records after it";
  }
}

// Leases end with their threads: after many short-lived writer threads, a
// held writer still has a slot of its own and hides only its record.
TEST_F(LogStall, EndedThreadsGiveTheirSlotsBack) {
  for (int i = 0; i < 40; ++i) std::thread([] { log_numbered(0, 1, 10); }).join();
  stalled_writer stopped("held");
  log_numbered(41, 1, 10);
  EXPECT_TRUE(reads_as(39, 0, 10));
  EXPECT_TRUE(reads_as(41, 41, 10));
  EXPECT_TRUE(untouched(read_log(LEVEL, 40)));
}

}  // namespace
