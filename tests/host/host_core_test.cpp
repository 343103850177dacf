// The host core on the real library: traces fanned out, forcing applied
// through the debugger, logs followed, retain kept in the state folder.
#include "host_core.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "host_error.h"
#include "host_test_options.h"

namespace {

using namespace std::chrono_literals;

uint16_t word(const plc_trace& t, uint32_t row) {
  const uint8_t* v = t.value(row);
  EXPECT_NE(v, nullptr) << "row " << row;
  return v ? static_cast<uint16_t>(v[0] | v[1] << 8) : 0;
}

std::vector<trace_ptr> take(trace_queue& queue, size_t count) {
  std::vector<trace_ptr> traces;
  while (traces.size() < count) {
    auto t = queue.next(5s);
    if (!t) break;
    traces.push_back(*t);
  }
  return traces;
}

// Traces made before a change may still wait in the queue: drop them. The
// trace the reader held while applying it, and the one of the cycle that
// took it over, may still follow: a check looks a few traces further.
void drop_queued(trace_queue& queue) {
  while (queue.try_next()) {
  }
}

class HostCore : public ::testing::Test {
 protected:
  host_core core{options_for("state")};
  uint32_t out_t = core.variables().resolve("OUT_T").index;
  uint32_t out_gap = core.variables().resolve("OUT_GAP").index;
  uint32_t out_f = core.variables().resolve("OUT_F").index;
};

TEST_F(HostCore, EveryConsumerGetsTheSameTracesInOrder) {
  core.select({out_t, out_gap, out_f});
  auto a = core.subscribe_traces(), b = core.subscribe_traces();
  auto stuck = core.subscribe_traces(2);  // never read
  core.start();
  std::vector<trace_ptr> first = take(*a, 25), second = take(*b, 25);
  ASSERT_EQ(first.size(), 25u);
  ASSERT_EQ(second.size(), 25u);
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i], second[i]);  // the same trace object for both
    // In order; a loaded machine may make the reader miss a cycle now and then.
    if (i > 0) {
      EXPECT_GT(first[i]->tick, first[i - 1]->tick);
      EXPECT_LE(first[i]->tick, first[i - 1]->tick + 3);
    }
    EXPECT_EQ(word(*first[i], out_t), 0xFFFF);  // the first 3 s belong to OUT_T
    EXPECT_EQ(first[i]->value(0), nullptr);     // SELECT was not selected
  }
  EXPECT_NEAR(first[0]->time_s, first[0]->tick * 0.02, 1e-9);
  EXPECT_GT(stuck->dropped(), 0u);
  EXPECT_EQ(core.latest_trace() != nullptr, true);
  core.stop();
  while (a->try_next()) {
  }
  EXPECT_TRUE(a->closed());  // the stream ends with the PLC
  core.stop();               // harmless twice
}

TEST_F(HostCore, ForcesAreAppliedAndReleasedWithoutLosingTheSelection) {
  core.select({out_t, out_f});
  core.force(out_gap, std::string("\x34\x12", 2));  // a value the program never makes
  auto traces = core.subscribe_traces();
  core.start();
  for (const trace_ptr& t : take(*traces, 10)) EXPECT_EQ(word(*t, out_gap), 0x1234);
  EXPECT_EQ(core.forced().size(), 1u);
  core.release(out_gap);
  ASSERT_TRUE(core.wait_applied(5s));
  drop_queued(*traces);
  // Released, OUT_GAP follows the program again within a cycle or two and
  // stays selected; the other rows stay selected too.
  std::vector<trace_ptr> later = take(*traces, 5);
  ASSERT_EQ(later.size(), 5u);
  EXPECT_NE(word(*later.back(), out_gap), 0x1234);
  EXPECT_NE(later.back()->value(out_t), nullptr);
  EXPECT_NE(later.back()->value(out_f), nullptr);
  EXPECT_EQ(core.traces_rejected(), 0u);
}

TEST_F(HostCore, SelectionGrowsWhileRunningAndEveryTraceDecodes) {
  core.select({out_t});
  auto traces = core.subscribe_traces();
  core.start();
  take(*traces, 5);
  uint32_t et = core.variables().resolve("TOF1.ET").index;
  uint32_t select_row = core.variables().resolve("SELECT").index;
  core.select({et, select_row});
  ASSERT_TRUE(core.wait_applied(5s));
  drop_queued(*traces);
  std::vector<trace_ptr> later = take(*traces, 5);
  ASSERT_EQ(later.size(), 5u);
  EXPECT_NE(later.back()->value(et), nullptr);
  EXPECT_NE(later.back()->value(select_row), nullptr);
  EXPECT_EQ(core.traces_rejected(), 0u);
}

TEST_F(HostCore, AllRowsTracedAtOnce) {
  std::vector<uint32_t> all;
  for (const plc_variable& row : core.variables().rows()) all.push_back(row.index);
  core.select(all);  // 237 bytes: within the trace buffer
  auto traces = core.subscribe_traces();
  core.start();
  std::vector<trace_ptr> got = take(*traces, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got.back()->bytes.size(), 237u);
  EXPECT_EQ(core.traces_rejected(), 0u);
}

TEST(HostCoreLogs, RetainWarningOnTheFirstStartOnly) {
  for (int run = 0; run < 2; ++run) {
    host_core core(options_for("logs_state"));
    auto logs = core.subscribe_logs();
    core.start();
    std::this_thread::sleep_for(200ms);
    core.stop();
    std::vector<std::string> warnings;
    while (auto e = logs->try_next())
      if (e->level == 1) warnings.push_back(e->text);
    if (run == 0)
      EXPECT_EQ(warnings, std::vector<std::string>{"RETAIN memory invalid - defaults used"});
    else
      EXPECT_TRUE(warnings.empty()) << "the retain file of the first run was restored";
    EXPECT_TRUE(std::filesystem::exists(core.state_dir() + "/retain_buffer_file"));
  }
}

TEST(HostCoreLogs, HostMessagesArriveAsEventsWithRecentOnes) {
  host_core core(options_for("state"));
  core.start();
  const char text[] = "from the host";
  core.library().api().log_message(2, text, sizeof text - 1);
  std::this_thread::sleep_for(300ms);
  auto logs = core.subscribe_logs(16, true);
  bool seen = false;
  while (auto e = logs->try_next()) seen = seen || (e->level == 2 && e->text == text);
  EXPECT_TRUE(seen);
  EXPECT_GE(core.messages_logged(), 1u);
}

TEST(HostCoreOptions, BadOptionsAreRefusedBeforeAnythingStarts) {
  host_options o = options_for("never_made");
  o.plc_id = "12G4";
  EXPECT_THROW(host_core{o}, host_error);
  o = options_for("never_made");
  o.library_path = "no_such_library.so";
  EXPECT_THROW(host_core{o}, host_error);
  EXPECT_FALSE(std::filesystem::exists(o.state_dir));
}

}  // namespace
