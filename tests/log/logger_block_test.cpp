// The LOGGER block: one message per rising edge seen while enabled, at the
// level SEVERITY, under the forced guard.
#include "logger_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "log_test_support.h"

namespace {

class Logger : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLogCount();
    block = {};
    LOGGER_init__(&block, 0);
    set_text("Motor overheat");
  }

  void set_text(const std::string& text) {
    block.TEXT.value = {};
    block.TEXT.value.len = static_cast<uint8_t>(text.size());
    memcpy(block.TEXT.value.body, text.data(), text.size());
  }

  void run(iec_bool en, iec_bool trigger) {
    block.EN.value = en;
    block.TRIGGER.value = trigger;
    LOGGER_body__(&block);
  }

  LOGGER block;
};

TEST_F(Logger, InitialValuesAndRetainFlag) {
  EXPECT_EQ(block.EN.value, 1);
  EXPECT_EQ(block.ENO.value, 1);
  EXPECT_EQ(block.TRIGGER.value, 0);
  EXPECT_EQ(block.SEVERITY.value, LOGLEVEL__INFO);
  EXPECT_EQ(block.TRIGGER_MEM.value, 0);

  LOGGER retained = {};
  retained.ENO.flags = VAR_FORCE_FLAG;
  LOGGER_init__(&retained, 1);
  for (uint8_t flags : {retained.EN.flags, retained.TRIGGER.flags, retained.TEXT.flags, retained.SEVERITY.flags,
                        retained.TRIGGER_MEM.flags})
    EXPECT_EQ(flags, VAR_RETAIN_FLAG);
  EXPECT_EQ(retained.ENO.flags, VAR_FORCE_FLAG | VAR_RETAIN_FLAG);
  EXPECT_EQ(retained.TEXT.value.len, 0);
}

// One execution per row; the count is the level's total after it.
TEST_F(Logger, LogsOncePerRisingEdgeSeenWhileEnabled) {
  struct step {
    iec_bool en, trigger;
    uint32_t count;
    iec_bool eno, trigger_mem;
  } steps[] = {
      {1, 0, 0, 1, 0},  //
      {1, 1, 1, 1, 1},  // rising edge
      {1, 1, 1, 1, 1},  // held
      {1, 1, 1, 1, 1},  //
      {1, 0, 1, 1, 0},  // released
      {1, 1, 2, 1, 1},  // again
      {0, 0, 2, 0, 1},  // disabled: TRIGGER_MEM keeps its value
      {1, 0, 2, 1, 0},  //
      {0, 1, 2, 0, 0},  // rises while disabled
      {1, 1, 3, 1, 1},  // logged at the first enabled execution
  };
  int row = 0;
  for (const step& s : steps) {
    SCOPED_TRACE(row++);
    run(s.en, s.trigger);
    EXPECT_EQ(GetLogCount(LOGLEVEL__INFO), s.count);
    EXPECT_EQ(block.ENO.value, s.eno);
    EXPECT_EQ(block.TRIGGER_MEM.value, s.trigger_mem);
  }
  log_read r = read_log(LOGLEVEL__INFO, 2);
  EXPECT_EQ(r.result, 14u);
  EXPECT_EQ(r.copied.substr(0, 14), "Motor overheat");
}

TEST_F(Logger, SeverityChoosesTheLevel) {
  for (int32_t severity : {0, 1, 2, 3, 4, -1}) {
    SCOPED_TRACE(severity);
    ResetLogCount();
    block.SEVERITY.value = static_cast<LOGLEVEL>(severity);
    run(1, 0);
    run(1, 1);
    for (uint8_t level = 0; level < LOG_LEVELS; ++level) EXPECT_EQ(GetLogCount(level), level == severity ? 1u : 0u);
  }
}

TEST_F(Logger, EmptyTextLogsAZeroLengthMessage) {
  set_text("");
  block.SEVERITY.value = LOGLEVEL__WARNING;
  run(1, 1);
  ASSERT_EQ(GetLogCount(LOGLEVEL__WARNING), 1u);
  log_read r = read_log(LOGLEVEL__WARNING, 0);
  EXPECT_EQ(r.result, 0u);
  EXPECT_NE(r.tick, TICK_SENTINEL);
}

TEST_F(Logger, ForcedVariablesKeepTheirValues) {
  block.ENO.flags = VAR_FORCE_FLAG;
  run(0, 0);
  EXPECT_EQ(block.ENO.value, 1);

  // TRIGGER_MEM forced FALSE: every execution with TRIGGER TRUE is an edge.
  block.TRIGGER_MEM.flags = VAR_FORCE_FLAG;
  run(1, 1);
  run(1, 1);
  EXPECT_EQ(block.TRIGGER_MEM.value, 0);
  EXPECT_EQ(GetLogCount(LOGLEVEL__INFO), 2u);
}

// A forced STRING may carry any length byte: at most the body is logged.
TEST_F(Logger, TextLengthIsBoundedByTheBody) {
  block.TEXT.value.len = 200;
  run(1, 1);
  EXPECT_EQ(read_log(LOGLEVEL__INFO, 0).result, sizeof(block.TEXT.value.body));
}

}  // namespace
