// Selection and forcing: what each change does to the cells and when, and
// that forcing from host threads is safe against the running cycle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "debugger_test_support.h"
#include "types_app.h"

namespace {

class Forcing : public testing::Test {
 protected:
  void SetUp() override {
    ResetDebugVariables();
    app_program = nullptr;
    config_init__();
  }
};

bool app_unchanged(const types_app_vars& before) { return memcmp(&before, &app, sizeof app) == 0; }

TEST_F(Forcing, RowsOutsideTheTableOrWithoutAValidCodeAreIgnored) {
  iec_string value{};
  value.len = 3;
  const uint32_t ignored[] = {TYPES_APP_ROWS, TYPES_APP_ROWS + 100, 0xFFFFFFFFu, ROW_SKIPPED, ROW_UNKNOWN};
  types_app_vars before = app;
  for (uint32_t row : ignored) RegisterDebugVariable(row, &value);
  EXPECT_TRUE(app_unchanged(before));

  manual_plc plc;
  before = app;
  for (uint32_t row : ignored) RegisterDebugVariable(row, &value);
  plc.cycle();
  EXPECT_TRUE(app_unchanged(before));
}

TEST_F(Forcing, AppliesAtOnceWhileStoppedAndAtTheNextCycleWhileRunning) {
  iec_word first = 0x1234, second = 0x5678;
  RegisterDebugVariable(ROW_WORD, &first);
  EXPECT_EQ(app.word.value, first);
  EXPECT_EQ(app.word.flags, VAR_DEBUG_FLAG | VAR_FORCE_FLAG);
  ResetDebugVariables();
  EXPECT_EQ(app.word.flags, 0);

  manual_plc plc;
  plc.select({});
  suspendDebug(0);
  RegisterDebugVariable(ROW_WORD, &second);
  resumeDebug();
  EXPECT_EQ(app.word.value, 0);
  EXPECT_EQ(app.word.flags, 0);
  plc.cycle();
  EXPECT_EQ(app.word.value, second);
  EXPECT_EQ(app.word.flags, VAR_DEBUG_FLAG | VAR_FORCE_FLAG);
  bytes trace;
  ASSERT_TRUE(plc.take_trace(trace));
  EXPECT_EQ(trace, (bytes{0x78, 0x56}));
}

TEST_F(Forcing, FlagsAccumulateAndResetKeepsTheRetainFlag) {
  iec_sint forced = 42;
  manual_plc plc;
  RegisterDebugVariable(ROW_KEPT, &forced);
  RegisterDebugVariable(ROW_KEPT, nullptr);
  plc.cycle();
  EXPECT_EQ(app.kept.flags, VAR_RETAIN_FLAG | VAR_DEBUG_FLAG | VAR_FORCE_FLAG);
  ResetDebugVariables();
  plc.cycle();
  EXPECT_EQ(app.kept.flags, VAR_RETAIN_FLAG);
  EXPECT_EQ(app.kept.value, forced) << "the forced value stays until the program assigns it";
}

// Changes staged in one cycle take effect as if made one after another.
TEST_F(Forcing, StagedChangesKeepTheirOrder) {
  iec_word value = 7;
  manual_plc plc;
  RegisterDebugVariable(ROW_WORD, &value);
  ResetDebugVariables();
  RegisterDebugVariable(ROW_FLAG, nullptr);
  plc.cycle();
  EXPECT_EQ(app.word.flags, 0);
  EXPECT_EQ(app.word.value, value);
  EXPECT_EQ(app.flag.flags, VAR_DEBUG_FLAG);
}

// A change made between cycles is in the cells before the next cycle's
// program runs: a forced cell is what it reads and keeps, and a value left by
// a force that was reset is the program's to overwrite in that same cycle.
TEST_F(Forcing, AChangeMadeBetweenCyclesReachesTheNextCyclesProgram) {
  static iec_word seen;
  app_program = [](uint32_t) {
    seen = app.word.value;
    guarded_store(app.word, iec_word{5});
  };
  iec_word forced = 0xFFFF, dropped = 0x1234;
  manual_plc plc;
  plc.select({ROW_WORD});
  plc.cycle();
  bytes trace;
  ASSERT_TRUE(plc.take_trace(trace));
  FreeDebugData();

  suspendDebug(0);
  RegisterDebugVariable(ROW_WORD, &forced);
  resumeDebug();
  plc.cycle();
  EXPECT_EQ(seen, forced) << "the program reads the forced value in the next cycle";
  ASSERT_TRUE(plc.take_trace(trace));
  EXPECT_EQ(trace, (bytes{0xFF, 0xFF}));
  FreeDebugData();

  suspendDebug(0);
  ResetDebugVariables();
  RegisterDebugVariable(ROW_WORD, &dropped);
  ResetDebugVariables();
  RegisterDebugVariable(ROW_WORD, nullptr);
  resumeDebug();
  plc.cycle();
  EXPECT_EQ(seen, dropped);
  EXPECT_EQ(app.word.value, 5) << "no longer forced: the program's store stands";
  EXPECT_EQ(app.word.flags, VAR_DEBUG_FLAG);
  ASSERT_TRUE(plc.take_trace(trace));
  EXPECT_EQ(trace, (bytes{0x05, 0x00}));
}

TEST_F(Forcing, OutputReferenceWritesTheRealVariableAndAgainAfterEveryCycle) {
  const iec_time forced = {3, 3};
  RegisterDebugVariable(ROW_TIME_OUT, const_cast<iec_time*>(&forced));
  EXPECT_TRUE(time_eq(app.time_target.value, forced)) << "at once while stopped";

  manual_plc plc;
  suspendDebug(1);  // also without tracing
  app_program = [](uint32_t) {
    app.time_target.value = {8, 8};
    app.lreal_target.value = 1.0;
  };
  for (int i = 0; i < 3; ++i) {
    plc.cycle();
    EXPECT_TRUE(time_eq(app.time_target.value, forced));
  }
  double lreal = 2.5;
  RegisterDebugVariable(ROW_LREAL_OUT, &lreal);
  EXPECT_EQ(app.lreal_target.value, 1.0) << "while running, only at the next cycle";
  plc.cycle();
  EXPECT_EQ(app.lreal_target.value, lreal);
}

TEST_F(Forcing, ReferenceReportsTheForcedValueButNeverWritesTheRealVariable) {
  manual_plc plc;
  iec_word forced = 0xABCD;
  app_program = [](uint32_t) { app.word_target.value = 6; };
  suspendDebug(0);
  RegisterDebugVariable(ROW_WORD_REF, &forced);
  resumeDebug();
  for (int i = 0; i < 3; ++i) {
    plc.cycle();
    bytes trace;
    ASSERT_TRUE(plc.take_trace(trace));
    EXPECT_EQ(trace, (bytes{0xCD, 0xAB}));
    EXPECT_EQ(app.word_target.value, 6);
    FreeDebugData();
  }
}

// A TIME and a STRING forced over and over from a host thread while the
// cycle runs: the program and the trace only ever see whole values, and the
// program's own stores never replace a force.
iec_time time_pattern(uint32_t k) { return {static_cast<int32_t>(k), static_cast<int32_t>(k)}; }
iec_string string_pattern(uint32_t k) {
  iec_string s;
  s.len = static_cast<uint8_t>(1 + k % 120);
  memset(s.body, 'A' + s.len % 26, sizeof s.body);
  return s;
}
bool whole_time(const uint8_t* p) {
  iec_time t;
  memcpy(&t, p, sizeof t);
  return t.sec == t.nsec && t.sec > 0;
}
bool whole_string(const uint8_t* p, size_t available) {
  uint8_t len = p[0];
  if (len == 0 || len > 120 || available < 1u + len) return false;
  for (size_t i = 1; i <= len; ++i)
    if (p[i] != 'A' + len % 26) return false;
  return true;
}

std::atomic<int> torn_in_program{0};
std::atomic<int> program_store_seen{0};

void racing_program(uint32_t) {
  guarded_store(app.time, iec_time{-1, -1});
  iec_string own{};
  guarded_store(app.text, own);
  if (!is_forced(app.time) || !is_forced(app.text)) return;
  if (app.time.value.sec == -1 || app.text.value.len == 0) program_store_seen++;
  if (!whole_time(reinterpret_cast<const uint8_t*>(&app.time.value)) ||
      !whole_string(reinterpret_cast<const uint8_t*>(&app.text.value), sizeof(iec_string)))
    torn_in_program++;
}

TEST_F(Forcing, ForcedValuesAreNeverSeenTornByProgramOrTrace) {
  app_program = racing_program;
  ASSERT_EQ(startPLC(0, nullptr), 0);
  std::atomic<bool> done{false};
  std::atomic<uint32_t> last_forced{0};
  std::thread host([&] {
    std::minstd_rand rng(1);
    for (uint32_t k = 1; !done; ++k) {
      iec_time t = time_pattern(k);
      iec_string s = string_pattern(k);
      suspendDebug(0);
      RegisterDebugVariable(ROW_TIME, &t);
      RegisterDebugVariable(ROW_TEXT, &s);
      resumeDebug();
      last_forced = k;
      // A pause of its own: where the sections are cheap and sleeps shorter
      // than a millisecond return at once (Windows), the host would hold the
      // section almost always and leave the cycle few traces.
      auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 300);
      while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }
  });
  int traces = 0, torn_in_trace = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < deadline) {
    uint32_t tick, size;
    void* buffer;
    ASSERT_EQ(GetDebugData(&tick, &size, &buffer), 0);
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    if (size > 0) {
      ++traces;
      if (size < 8 || !whole_time(p) || !whole_string(p + 8, size - 8) || size != 8u + 1u + p[8]) ++torn_in_trace;
    }
    FreeDebugData();
  }
  done = true;
  host.join();

  // The last force stays in place through later cycles.
  uint32_t k = last_forced;
  bool settled = false;
  for (int i = 0; i < 50; ++i) {
    uint32_t tick, size;
    void* buffer;
    ASSERT_EQ(GetDebugData(&tick, &size, &buffer), 0);
    iec_time seen;
    memcpy(&seen, buffer, sizeof seen);
    settled = size >= 8 && time_eq(seen, time_pattern(k));
    FreeDebugData();
    if (settled && i > 10) break;
  }
  stopPLC();
  app_program = nullptr;

  EXPECT_GT(traces, 50);
  EXPECT_EQ(torn_in_trace, 0);
  EXPECT_EQ(torn_in_program.load(), 0);
  EXPECT_EQ(program_store_seen.load(), 0);
  EXPECT_TRUE(settled);
}

}  // namespace
