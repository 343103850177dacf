// The whole runtime under concurrent load: a 1 ms cycle of an application
// with every row type, the LOGGER and the Python blocks, while host threads
// force and select at random, read traces fast and slow, log at full speed,
// read the logs, serve Python requests with random delays, align the tick
// and ask for retain saves. About 10 s; `--seconds N` runs longer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crc32.h"
#include "log_reservations.h"
#include "plc_clock.h"
#include "plc_debugger.h"
#include "plc_log.h"
#include "plc_main.h"
#include "plc_sync.h"
#include "py_ext.h"
#include "stress_app.h"

using namespace std::chrono_literals;

namespace {

int run_seconds() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--seconds") return std::stoi(args[i + 1]);
  return 10;
}

// A host message: a mark byte, the CRC-32 of the bytes after it, random
// bytes. Anything else in the rings is one of the runtime's own texts.
constexpr uint8_t HOST_MARK = 0xA5;
// How long the forcing thread keeps the debug section, and the trace reader
// the trace buffer, once in a run.
constexpr auto HOST_HOLD = 3s;
constexpr uint32_t HOST_MIN = 5;

// Fills `m` (of LOG_MAX_MESSAGE bytes, reused so that writers do not
// allocate) with the next message; returns its length.
uint32_t host_message(std::mt19937& rng, std::vector<uint8_t>& m) {
  uint32_t length = rng() % 10 == 0 ? HOST_MIN + rng() % (LOG_MAX_MESSAGE - HOST_MIN + 1) : HOST_MIN + rng() % 252;
  for (uint32_t i = 5; i < length; ++i) m[i] = static_cast<uint8_t>(rng());
  m[0] = HOST_MARK;
  uint32_t crc = test_crc32(m.data() + 5, length - 5);
  memcpy(&m[1], &crc, 4);
  return length;
}

bool intact(const uint8_t* text, uint32_t size) {
  if (size >= HOST_MIN && text[0] == HOST_MARK) {
    uint32_t crc;
    memcpy(&crc, text + 1, 4);
    return crc == test_crc32(text + 5, size - 5);
  }
  std::string s(reinterpret_cast<const char*>(text), size);
  static const std::string own[] = {"cycle", std::string("Logging error : message too big", 32),
                                    std::string("RETAIN memory invalid - defaults used", 38)};
  for (const std::string& o : own)
    if (s == o) return true;
  return false;
}

// What a round of the forcing thread selected: per row, the forced bytes
// (empty when only selected).
struct selection {
  std::map<uint32_t, std::vector<uint8_t>> rows;
};

bool is_string_row(uint32_t row) { return type_code_base(dbgvardsc[row].type_code) == TYPE_CODE_STRING; }

struct stress_run {
  std::atomic<bool> stopping{false};
  std::atomic<bool> plc_stopped{false};
  std::mutex rounds_mu;
  std::map<int32_t, selection> rounds{{0, {}}};
  std::atomic<uint32_t> traces{0}, trace_faults{0}, log_reads{0}, log_unavailable{0}, log_faults{0};
  std::atomic<uint32_t> newest_faults{0};
  std::string first_newest_fault;
  // Each host writer's latest messages, oldest overwritten first.
  static constexpr size_t NOTED_PER_WRITER = 4096;
  std::vector<log_reservation> noted[8];
  std::atomic<uint32_t> scripts{0};
  std::string first_fault;
  std::mutex fault_mu;

  void fault(std::atomic<uint32_t>& counter, const std::string& what) {
    if (counter++ == 0) {
      std::lock_guard<std::mutex> lock(fault_mu);
      if (first_fault.empty()) first_fault = what;
    }
  }

  std::vector<uint8_t> random_value(uint32_t row, std::mt19937& rng) {
    uint32_t code = dbgvardsc[row].type_code;
    std::vector<uint8_t> value(TypeSize(code));
    for (uint8_t& b : value) b = static_cast<uint8_t>(rng());
    if (type_code_base(code) == TYPE_CODE_BOOL) value[0] &= 1;
    if (is_string_row(row)) value[0] = static_cast<uint8_t>(rng() % 127);
    return value;
  }

  void force_rounds() {
    std::mt19937 rng(1);
    for (int32_t round = 1; !stopping; ++round) {
      selection chosen;
      chosen.rows[STRESS_ROW_ROUND] = std::vector<uint8_t>(4);
      memcpy(chosen.rows[STRESS_ROW_ROUND].data(), &round, 4);
      for (int n = rng() % 8; n > 0; --n) {
        uint32_t row = 1 + rng() % (dbgvardsc_count - 1);
        if (dbgvardsc[row].type_code >= TYPE_CODE_SKIP) continue;
        chosen.rows[row] = rng() % 2 ? random_value(row, rng) : std::vector<uint8_t>{};
      }
      suspendDebug(0);
      ResetDebugVariables();
      {
        std::lock_guard<std::mutex> lock(rounds_mu);
        rounds[round] = chosen;
      }
      for (auto& [row, value] : chosen.rows) RegisterDebugVariable(row, value.empty() ? nullptr : value.data());
      if (round == 50) std::this_thread::sleep_for(HOST_HOLD);  // the cycle must not wait for this
      resumeDebug();
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
    }
  }

  // The trace of `round`'s selection: rows in table order, forced values as
  // forced, STRINGs as length byte and characters. This table's STRING rows
  // together exceed the trace buffer, which a table must not (the debugger
  // then leaves out rows that do not fit): a selection that might not fit is
  // only held to the buffer's size.
  bool trace_matches(const uint8_t* at, uint32_t size, const selection& chosen) {
    uint32_t longest = 0;
    for (auto& [row, forced] : chosen.rows) longest += TypeSize(dbgvardsc[row].type_code);
    if (longest > sizeof debug_buffer) return size <= sizeof debug_buffer;
    uint32_t pos = 0;
    for (auto& [row, forced] : chosen.rows) {
      uint32_t n = TypeSize(dbgvardsc[row].type_code);
      if (is_string_row(row)) {
        if (pos >= size) return false;
        n = 1 + std::min<uint32_t>(at[pos], 126);
      }
      if (pos + n > size) return false;
      if (!forced.empty() && memcmp(at + pos, forced.data(), n) != 0) return false;
      pos += n;
    }
    return pos == size;
  }

  static std::string describe(const uint8_t* at, uint32_t size, const selection& chosen) {
    std::string text = ": rows";
    for (auto& [row, forced] : chosen.rows) text += " " + std::to_string(row) + (forced.empty() ? "" : "f");
    text += "; bytes";
    for (uint32_t i = 0; i < size; ++i) text += " " + std::to_string(at[i]);
    return text;
  }

  void read_traces() {
    std::mt19937 rng(2);
    uint32_t last_tick = 0;
    for (;;) {
      uint32_t tick = 0, size = 0;
      void* buffer = nullptr;
      if (GetDebugData(&tick, &size, &buffer) != 0) return;
      auto* at = static_cast<const uint8_t*>(buffer);
      if (plc_stopped && size == 0) return;  // the stop's empty hand-over
      if (traces++ > 0 && tick <= last_tick)
        fault(trace_faults, "trace tick " + std::to_string(tick) + " after " + std::to_string(last_tick));
      last_tick = tick;
      int32_t round = 0;
      if (size >= 4) memcpy(&round, at, 4);
      selection chosen;
      {
        std::lock_guard<std::mutex> lock(rounds_mu);
        auto found = rounds.find(round);
        if (found != rounds.end())
          chosen = found->second;
        else
          round = -1;
      }
      if (round < 0 || !trace_matches(at, size, chosen))
        fault(trace_faults, "trace of " + std::to_string(size) + " bytes does not match round " +
                                std::to_string(round) + describe(at, size, chosen));
      uint32_t pace = rng() % 100;
      if (traces == 100)
        std::this_thread::sleep_for(HOST_HOLD);
      else if (pace < 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 5));
      FreeDebugData();
    }
  }

  void write_logs(int seed) {
    std::mt19937 rng(100 + seed);
    std::vector<uint8_t> m(LOG_MAX_MESSAGE);
    std::vector<log_reservation>& mine = noted[seed];
    mine.resize(NOTED_PER_WRITER);
    for (size_t n = 0; !stopping; ++n) {
      uint32_t length = host_message(rng, m);
      mine[n % NOTED_PER_WRITER] = log_noting_reservation(static_cast<uint8_t>(rng() % 4), m.data(), length);
    }
  }

  // 0 when not available; otherwise checks the text.
  uint32_t read_log(uint8_t level, uint32_t index, std::vector<uint8_t>& text) {
    uint32_t tick;
    int32_t sec, nsec;
    uint32_t size = GetLogMessage(level, index, reinterpret_cast<char*>(text.data()),
                                  static_cast<uint32_t>(text.size()), &tick, &sec, &nsec);
    if (size == 0) return 0;
    if (size > LOG_MAX_MESSAGE || !intact(text.data(), size))
      fault(log_faults, "level " + std::to_string(level) + " message " + std::to_string(index) + " of " +
                            std::to_string(size) + " bytes is not intact");
    return size;
  }

  void walk_logs() {
    std::vector<uint8_t> text(LOG_RING_SIZE);
    while (!stopping) {
      for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
        uint32_t count = GetLogCount(level);
        for (uint32_t index = count > 40 ? count - 40 : 0; index < count; ++index) {
          log_reads++;
          if (read_log(level, index, text) == 0) log_unavailable++;
        }
      }
    }
  }

  void serve_python() {
    std::mt19937 rng(3);
    std::string answer;
    void* block = nullptr;
    while (char* script = PythonIterator(answer.empty() ? nullptr : answer.c_str(), &block)) {
      scripts++;
      answer = std::string("re:") + script;
      uint32_t pace = rng() % 100;
      std::this_thread::sleep_for(pace < 3 ? 50ms : std::chrono::milliseconds(rng() % 3));
    }
  }

  void align_and_save() {
    std::mt19937 rng(4);
    while (!stopping) {
      align_tick(rng() % 10 == 0 ? -1 : static_cast<int32_t>(rng() % 101));
      ForceSaveRetainReq();
      std::this_thread::sleep_for(std::chrono::milliseconds(1 + rng() % 5));
    }
  }

  // Once every writer has stopped, the newest messages of each level that
  // fit in its ring together all read, intact, except those whose bytes in
  // the ring are no longer intact either (a writer lapped mid-copy stored
  // into them late) or they lapped a writer held up in its reservation. The
  // walk follows the raw headers.
  void check_newest_fit() {
    std::vector<uint8_t> text(LOG_RING_SIZE), raw(LOG_RING_SIZE);
    std::vector<log_reservation> all_noted;
    for (auto& n : noted) all_noted.insert(all_noted.end(), n.begin(), n.end());
    for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
      uint32_t end = static_cast<uint32_t>(LogCursor[level]), used = 0;
      for (uint32_t index = GetLogCount(level); index-- > 0;) {
        uint32_t header[2];
        for (uint32_t i = 0; i < 8; ++i)
          reinterpret_cast<uint8_t*>(header)[i] = LogBuff[level][(end - LOG_HEADER_SIZE + i) & LOG_RING_MASK];
        uint32_t size = header[1];
        if (header[0] != index || used + size + LOG_HEADER_SIZE > LOG_RING_SIZE) break;
        used += size + LOG_HEADER_SIZE;
        end -= size + LOG_HEADER_SIZE;
        if (read_log(level, index, text) != 0) continue;
        for (uint32_t i = 0; i < size; ++i) raw[i] = LogBuff[level][(end + i) & LOG_RING_MASK];
        if (intact(raw.data(), size) && !laps_a_held_up_writer(all_noted, level, index) && newest_faults++ == 0)
          first_newest_fault = "level " + std::to_string(level) + " message " + std::to_string(index) + " of " +
                               std::to_string(size) + " bytes, " + std::to_string(used) +
                               " bytes from the newest end, is intact in the ring but does not read";
      }
    }
  }
};

TEST(Stress, EverythingAtOnce) {
  const int seconds = run_seconds();
  stress_run run;
  plc_log_reserved_hook = note_reserved_index;
  ASSERT_EQ(startPLC(0, nullptr), 0);
  std::vector<std::thread> threads;
  threads.emplace_back([&] { run.force_rounds(); });
  for (int i = 0; i < std::ssize(run.noted); ++i) threads.emplace_back([&, i] { run.write_logs(i); });
  threads.emplace_back([&] { run.walk_logs(); });
  threads.emplace_back([&] { run.align_and_save(); });
  std::thread traces([&] { run.read_traces(); });
  std::thread python([&] { run.serve_python(); });

  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  run.stopping = true;
  for (std::thread& t : threads) t.join();
  PLC_CycleStats stats{};
  ASSERT_EQ(GetCycleStats(&stats), 0);
  run.plc_stopped = true;
  auto stop_began = std::chrono::steady_clock::now();
  stopPLC();
  auto stop_took = std::chrono::steady_clock::now() - stop_began;
  traces.join();
  python.join();
  run.check_newest_fit();
  plc_log_reserved_hook = nullptr;

  EXPECT_LT(stop_took, 2s) << "stopPLC, which waits for no host thread";
  EXPECT_EQ(run.trace_faults.load(), 0u) << run.first_fault;
  EXPECT_EQ(run.log_faults.load(), 0u) << run.first_fault;
  EXPECT_EQ(run.newest_faults.load(), 0u) << run.first_newest_fault;
  EXPECT_GT(run.traces.load(), 20u);
  EXPECT_GT(run.log_reads.load(), run.log_unavailable.load() + 0u) << "some reads find their message";
  EXPECT_GT(run.scripts.load(), 10u);
  EXPECT_GT(stress_answers_taken.load(), 0u);
  EXPECT_GT(stats.cycles, static_cast<uint32_t>(seconds) * 100);
  // A cycle that waited for a host thread holding the debug section or the
  // trace buffer would last a hold; the margin below it absorbs a loaded
  // machine and the sanitizers' own locks.
  EXPECT_LT(stats.exec_max_ns, std::chrono::nanoseconds(HOST_HOLD).count() * 2 / 3)
      << "the cycle waited for a host thread";
  printf("cycles %u, exec max %.3f ms, traces %u, log reads %u (%u unavailable), scripts %u\n", stats.cycles,
         stats.exec_max_ns / 1e6, run.traces.load(), run.log_reads.load(), run.log_unavailable.load(),
         run.scripts.load());
}

}  // namespace
