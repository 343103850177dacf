// The trace: content, order and the hand-over between cycle and reader.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "debugger_test_support.h"
#include "os_override.h"
#include "types_app.h"

namespace {

// Checks what a trace contains and who holds its buffer. Most tests select rows between
// suspendDebug and resumeDebug, run a cycle by hand, take the trace and compare its bytes; the
// last one uses the real cycle thread and a blocked reader. Each test starts with no selection and
// no program, since the cells and the debugger state are shared globals.
class Trace : public testing::Test {
 protected:
  void SetUp() override {
    ResetDebugVariables();
    app_program = nullptr;
  }
};

TEST_F(Trace, HoldsTheSelectedRowsInTableOrder) {
  manual_plc plc;
  app.flag.value = 1;
  app.word.value = 0xFFFF;
  app.time.value = {1, 500000000};
  suspendDebug(0);
  for (uint32_t row : {ROW_TIME, ROW_FLAG, ROW_WORD}) RegisterDebugVariable(row, nullptr);
  resumeDebug();
  plc.cycle();
  bytes trace;
  ASSERT_TRUE(plc.take_trace(trace));
  // Rows were registered TIME first, yet come out as flag, word, time. Values are little-endian:
  // 500000000 is 0x1DCD6500, hence 00 65 CD 1D.
  EXPECT_EQ(trace, (bytes{0x01, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00, 0x00, 0x65, 0xCD, 0x1D}));
}

// A host that ends its change between the cycle's look at the staged changes
// and its try of the section: the trace holds the whole change, never half.
int (*real_sem_try_take)(plc_sem*);
bool change_ended;

TEST_F(Trace, NeverHoldsHalfASelectionChange) {
  manual_plc plc;
  app.flag.value = 1;
  app.word.value = 0xFFFF;
  suspendDebug(0);
  RegisterDebugVariable(ROW_FLAG, nullptr);
  os_override os;
  real_sem_try_take = os.saved.sem_try_take;
  change_ended = false;
  // A function pointer takes only a captureless lambda, so the real call and the flag live at
  // namespace scope.
  plc_os.sem_try_take = [](plc_sem* sem) {
    if (sem == debug_sem && !change_ended) {
      // Set first, so that the change is made once, just before the real try.
      change_ended = true;
      RegisterDebugVariable(ROW_WORD, nullptr);
      resumeDebug();
    }
    return real_sem_try_take(sem);
  };
  plc.cycle();
  ASSERT_TRUE(change_ended);
  bytes trace;
  ASSERT_TRUE(plc.take_trace(trace));
  EXPECT_EQ(trace, (bytes{0x01, 0xFF, 0xFF}));
}

TEST_F(Trace, EmptySelectionGivesAnEmptyTraceEveryCycle) {
  manual_plc plc;
  plc.select({});
  for (int i = 0; i < 3; ++i) {
    plc.cycle();
    bytes trace{1};
    uint32_t tick = 0;
    ASSERT_TRUE(plc.take_trace(trace, &tick));
    EXPECT_TRUE(trace.empty());
    EXPECT_EQ(tick, __tick);
    // The return value is the state found before freeing: busy after each trace, free on the extra
    // call below.
    EXPECT_EQ(FreeDebugData(), static_cast<uint32_t>(BUFFER_BUSY));
  }
  EXPECT_EQ(FreeDebugData(), static_cast<uint32_t>(BUFFER_FREE));
}

TEST_F(Trace, StringTakesItsLengthAndTheCharactersInUse) {
  manual_plc plc;
  app.text.value.len = 5;
  // Twelve characters are stored but len is 5, so the trace is 6 bytes and the rest stays out.
  memcpy(app.text.value.body, "hello, world", 12);
  plc.select({ROW_TEXT});
  plc.cycle();
  bytes trace;
  ASSERT_TRUE(plc.take_trace(trace));
  EXPECT_EQ(trace, (bytes{5, 'h', 'e', 'l', 'l', 'o'}));
}

// While the host keeps the last trace, no trace is made, yet retained values
// are saved and forced outputs imposed.
TEST_F(Trace, UnreturnedTraceStopsTracingOnly) {
  fake_clock clock;
  manual_plc plc;
  const iec_time forced = {4, 4};
  suspendDebug(0);
  RegisterDebugVariable(ROW_KEPT, nullptr);
  RegisterDebugVariable(ROW_TIME_OUT, const_cast<iec_time*>(&forced));
  resumeDebug();
  plc.cycle();
  bytes trace;
  ASSERT_TRUE(plc.take_trace(trace));

  app_program = [](uint32_t tick) {
    app.time_target.value = {9, 9};
    guarded_store(app.kept, static_cast<iec_sint>(tick));
  };
  for (int i = 0; i < 3; ++i) {
    clock.advance_ms(1500);
    plc.cycle();
    EXPECT_FALSE(plc.take_trace(trace));
    EXPECT_TRUE(time_eq(app.time_target.value, forced));
    bytes file = read_file(rb_file);
    // Two 4-byte sizes, 128 bytes of identity and data, then a 4-byte CRC; the last data byte, at
    // index 135, is the low byte of the tick.
    ASSERT_EQ(file.size(), 8u + 128u + 4u);
    EXPECT_EQ(static_cast<iec_sint>(file[8 + 127]), static_cast<iec_sint>(__tick));
  }
  EXPECT_EQ(FreeDebugData(), static_cast<uint32_t>(BUFFER_BUSY));
  plc.cycle();
  EXPECT_TRUE(plc.take_trace(trace));
}

TEST_F(Trace, StopWakesAWaitingReaderWithAnEmptyTrace) {
  static std::atomic<bool> reader_waits{false};
  static decltype(plc_os.sem_take) real_take = plc_os.sem_take;
  reader_waits = false;
  plc_os.sem_take = [](plc_sem* sem) {
    if (sem == debug_wait_sem) reader_waits = true;
    return real_take(sem);
  };
  suspendDebug(1);  // no traces: the reader can only be woken by the stop
  ASSERT_EQ(startPLC(0, nullptr), 0);
  int result = -1;
  uint32_t size = 99;
  std::thread reader([&] {
    uint32_t tick = 0;
    void* buffer = nullptr;
    result = GetDebugData(&tick, &size, &buffer);
  });
  while (!reader_waits) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The flag is raised before the real take, so this pause gives the reader time to block.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stopPLC();
  reader.join();
  plc_os.sem_take = real_take;
  EXPECT_EQ(result, 0);
  EXPECT_EQ(size, 0u);

  uint32_t tick = 0;
  void* buffer = nullptr;
  // The stop satisfies one waiting read with result 0; later reads return 1 without blocking.
  EXPECT_EQ(GetDebugData(&tick, &size, &buffer), 1);
}

}  // namespace
