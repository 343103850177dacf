// A careless host: one table of calls and call orders a host may get wrong,
// each with the result it gets. The shared library is driven as a host
// drives it. docs/host-contract.md is this table, one line a case; the last
// test checks it (PLC_WRITE_DOCS=1 rewrites it).
//
// Rows whose fix is still being made elsewhere carry `pending`, one line per
// row: they are registered as skipped with that reason until it is removed
// (PLC_RUN_PENDING=1 runs them anyway).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "contract_kit.h"
#include "plc_clock.h"
#include "plc_debugger.h"
#include "plc_log.h"
#include "plc_main.h"
#include "plc_sync.h"
#include "py_ext.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t ROW_OUT_GAP = 2;  // a WORD of the application
constexpr int QUICK_MS = 2000;       // what "at once" and "returns" allow on a loaded machine

enum class plc_state { stopped, running, after_stop };

const char* state_text(plc_state s) {
  switch (s) {
    case plc_state::stopped: return "before the first start";
    case plc_state::running: return "while running";
    case plc_state::after_stop: return "after stopPLC";
  }
  return "";
}

// One row of the table. The texts call, result and why go into the document, while the assertions
// sit in check, so a change of behaviour means editing both. state is used twice: SetUp brings the
// library there, and state_text prints it.
struct host_case {
  const char* call;
  plc_state state;
  const char* result;
  const char* why;
  void (*check)();
  const char* pending = nullptr;
};

// GoogleTest finds this by argument-dependent lookup and uses it to name the row in failure
// messages; otherwise it would print the struct as raw bytes.
void PrintTo(const host_case& c, std::ostream* os) { *os << c.call << ", " << state_text(c.state); }

uint32_t ticks_now() { return plc_tick_load(); }

// The cycle goes on: the tick advances within a second.
// A cycle runs after the tick read `before`, within a second.
bool cycle_runs_since(uint32_t before) {
  // Up to 100 polls of 10 ms each. The test is for a different tick, not a larger one, so a
  // counter that wraps round to 0 still counts as progress.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(10ms);
    if (ticks_now() != before) return true;
  }
  return false;
}
bool cycle_runs() { return cycle_runs_since(ticks_now()); }

void expect_stops_promptly() {
  must_end_within(QUICK_MS, "stopPLC", [] { stopPLC(); });
  // Read after stopPLC has returned: a cycle that outlives the stop would move the tick during the
  // 60 ms that follow.
  uint32_t stopped_at = ticks_now();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(ticks_now(), stopped_at) << "no cycle after stopPLC";
}

// Sums the valid levels, so a record that lands on the wrong level is noticed as well.
uint32_t log_count_all() {
  uint32_t n = 0;
  for (uint8_t level = 0; level < LOG_LEVELS; ++level) n += GetLogCount(level);
  return n;
}

// --- the calls every state shares ------------------------------------------

void debug_data_fails() {
  uint32_t tick = 0, size = 0;
  void* buffer = nullptr;
  // Starts at the success value, so the expected 1 has to come from the call.
  int result = 0;
  must_end_within(QUICK_MS, "GetDebugData", [&] { result = GetDebugData(&tick, &size, &buffer); });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(buffer, nullptr);
}

void python_iterator_null() {
  // The result starts as a non-null pointer and block as its own address. A null result must
  // therefore come from the call, and any write through block_out would show.
  static char sentinel[] = "x";
  void* block = &block;
  char* text = sentinel;
  must_end_within(QUICK_MS, "PythonIterator", [&] { text = PythonIterator("answer", &block); });
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(block, &block) << "block_out untouched";
}

void host_waits_fail() {
  uint32_t tick = 0;
  // One limit covers all three waits. With no PLC running nobody would ever post to them, so a
  // wait that blocked at all would use up the limit and end the process.
  must_end_within(QUICK_MS, "the host's waits", [&] {
    EXPECT_EQ(WaitDebugData(&tick), 1);
    EXPECT_EQ(LockPython(), -1);
    EXPECT_EQ(WaitPythonCommands(), -1);
  });
}

void section_calls_return() {
  must_end_within(QUICK_MS, "suspendDebug/resumeDebug", [] {
    EXPECT_EQ(suspendDebug(0), 0);
    EXPECT_EQ(resumeDebug(), 0);
    EXPECT_EQ(suspendDebug(1), 0);
    // 0 from a try-lock means that the lock was not taken, so the caller has nothing to release.
    EXPECT_EQ(TryEnterDebugSection(), 0);
    EXPECT_EQ(TryLockPython(), 0);
    EXPECT_EQ(UnLockPython(), 0);
    EXPECT_EQ(UnBlockPythonCommands(), 0);
  });
}

void free_debug_data_free() { EXPECT_EQ(FreeDebugData(), 0u); }

void stop_returns() {
  must_end_within(QUICK_MS, "stopPLC", [] { EXPECT_EQ(stopPLC(), 0); });
}

void small_calls_return() {
  must_end_within(QUICK_MS, "align_tick, GetCycleStats, logs", [] {
    align_tick(-1);
    align_tick(50);
    PLC_CycleStats stats{};
    EXPECT_EQ(GetCycleStats(&stats), 0);
    EXPECT_EQ(LogMessage(3, "idle", 4), 1);
    EXPECT_GE(GetLogCount(3), 1u);
  });
}

// --- selection and forcing ---------------------------------------------------

void force_before_start_kept() {
  // 0xFFFF differs from the initial value 0. The trace below can thus tell whether the forced
  // value or the value written by init is in place when the cycles run.
  uint16_t forced = 0xFFFF;
  suspendDebug(0);
  ResetDebugVariables();
  RegisterDebugVariable(ROW_OUT_GAP, &forced);
  resumeDebug();
  ASSERT_EQ(startPLC(0, nullptr), 0);
  // The first trace is thrown away and the second compared, as in trace_rows; here the selection
  // dates from before the start and must survive it.
  FreeDebugData();
  next_trace();
  EXPECT_EQ(next_trace(), (byte_string{0x00, 0x00})) << "selected and forced, at its initial value";
  suspendDebug(0);
  ResetDebugVariables();
  resumeDebug();
}

void out_of_range_rows_ignored() {
  // 130 is the first index past the last row, 129. 0x80000000 would turn negative in a signed
  // comparison and slip under an upper bound, and 0xFFFFFFFF would wrap to 0 if 1 were added.
  uint32_t rows[] = {130, 0x80000000u, 0xFFFFFFFFu};
  uint16_t value = 0x1234;
  suspendDebug(0);
  ResetDebugVariables();
  for (uint32_t row : rows) RegisterDebugVariable(row, &value);
  for (uint32_t row : rows) RegisterDebugVariable(row, nullptr);
  resumeDebug();
  byte_string trace = trace_rows({});
  EXPECT_TRUE(trace.empty()) << "nothing selected, nothing written";
}

void resume_without_suspend() {
  EXPECT_EQ(resumeDebug(), 0) << "the section was free: its release fails";
  must_end_within(QUICK_MS, "suspendDebug after a stray resumeDebug", [] {
    suspendDebug(0);
    resumeDebug();
  });
  // Two bytes are one whole WORD, so cycles still enter the section and hand over traces after the
  // stray release.
  EXPECT_EQ(trace_rows({ROW_OUT_GAP}).size(), 2u);
}

void free_without_get() {
  suspendDebug(1);
  std::this_thread::sleep_for(50ms);
  FreeDebugData();
  // The call before this one may find a buffer in any state and leaves it free, so the second must
  // report 0.
  EXPECT_EQ(FreeDebugData(), 0u) << "nothing was handed out";
  EXPECT_EQ(trace_rows({ROW_OUT_GAP}).size(), 2u);
}

void two_trace_readers() {
  // With one WORD selected, a complete hand-over is 2 bytes long, which is the size the readers
  // count.
  trace_rows({ROW_OUT_GAP});
  std::atomic<int> handed{0}, ended{0};
  auto reader = [&] {
    for (int i = 0; i < 20; ++i) {
      uint32_t tick = 0, size = 0;
      void* buffer = nullptr;
      // A reader ends here when the stop makes its call return non-zero, or after 20 rounds. It
      // must not free a buffer it was not given.
      if (GetDebugData(&tick, &size, &buffer) != 0) break;
      if (size == 2) handed++;
      FreeDebugData();
    }
    ended++;
  };
  std::thread a(reader), b(reader);
  std::this_thread::sleep_for(300ms);
  // The stop comes while the readers may be blocked in GetDebugData. It has to wake both of them;
  // a reader left waiting would make the joins below run into the time limit.
  expect_stops_promptly();
  must_end_within(QUICK_MS, "the trace readers", [&] {
    a.join();
    b.join();
  });
  EXPECT_EQ(ended.load(), 2);
  EXPECT_GT(handed.load(), 0);
}

// --- null pointers -------------------------------------------------------------

void null_trace_outputs() {
  uint32_t tick = 0, size = 0;
  void* buffer = nullptr;
  // The selection is made first so that traces are being produced during the calls below. A call
  // that waited for a hand-over before looking at its pointers could then take one and lose it.
  trace_rows({ROW_OUT_GAP});
  must_end_within(QUICK_MS, "GetDebugData with a null output", [&] {
    EXPECT_EQ(GetDebugData(nullptr, &size, &buffer), 1);
    EXPECT_EQ(GetDebugData(&tick, nullptr, &buffer), 1);
    EXPECT_EQ(GetDebugData(&tick, &size, nullptr), 1);
    EXPECT_EQ(WaitDebugData(nullptr), 1);
  });
  EXPECT_EQ(trace_rows({ROW_OUT_GAP}).size(), 2u) << "no hand-over was lost";
}

void null_time_and_exchange() {
  PLC_GetTime(nullptr);
  // A compare-exchange reports success by returning the expected value. For a null target the
  // result must therefore differ from it, not 0 here and not 7 below, or the host would believe
  // that the exchange took place.
  EXPECT_NE(AtomicCompareExchange(nullptr, 0, 1), 0);
  EXPECT_NE(AtomicCompareExchange64(nullptr, 7, 1), 7);
  EXPECT_EQ(GetCycleStats(nullptr), 1);
  EXPECT_TRUE(cycle_runs());
}

// --- lifecycle ---------------------------------------------------------------

void start_twice() {
  EXPECT_EQ(startPLC(0, nullptr), 1) << "already running";
  EXPECT_TRUE(cycle_runs());
}

void start_from_two_threads() {
  stopPLC();
  std::atomic<int> started{0};
  // The comparison is evaluated before the addition, so started grows by 1 for each call that
  // returns 0. A refused start adds nothing.
  auto start = [&] { started += startPLC(0, nullptr) == 0; };
  must_end_within(QUICK_MS, "two startPLC", [&] {
    std::thread a(start), b(start);
    a.join();
    b.join();
  });
  EXPECT_EQ(started.load(), 1);
  EXPECT_TRUE(cycle_runs());
  expect_stops_promptly();
}

void stop_twice() {
  expect_stops_promptly();
  // The first stop has already been checked for ending the cycles, so this one finds nothing open
  // and must neither wait nor report an error.
  must_end_within(QUICK_MS, "the second stopPLC", [] { EXPECT_EQ(stopPLC(), 0); });
}

void stop_from_two_threads() {
  must_end_within(QUICK_MS, "two stopPLC", [] {
    std::thread a([] { stopPLC(); }), b([] { stopPLC(); });
    a.join();
    b.join();
  });
  uint32_t at = ticks_now();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(ticks_now(), at);
  // A restart works only if the two stops together closed the run completely and once, with no
  // thread or semaphore of it left in the way.
  ASSERT_EQ(startPLC(0, nullptr), 0) << "and it starts again";
  EXPECT_TRUE(cycle_runs());
}

void two_python_iterators() {
  std::atomic<bool> first_back{false};
  std::thread first([&] {
    void* block = nullptr;
    // Waits inside the library with nothing to run until the stop at the end of this case makes it
    // return null.
    EXPECT_EQ(PythonIterator(nullptr, &block), nullptr);
    first_back = true;
  });
  // Gives the first thread time to get inside PythonIterator, so that the call below really is the
  // second.
  std::this_thread::sleep_for(100ms);
  void* block = &block;
  must_end_within(QUICK_MS, "the second PythonIterator", [&] { EXPECT_EQ(PythonIterator(nullptr, &block), nullptr); });
  EXPECT_EQ(block, &block);
  // Shows that the refused second call did not wake the first one or take its place.
  EXPECT_FALSE(first_back.load()) << "the first still waits for work";
  expect_stops_promptly();
  // Joined only after the stop: before it the first iterator has no reason to return, and the join
  // would run into the limit.
  must_end_within(QUICK_MS, "the first PythonIterator", [&] { first.join(); });
  EXPECT_TRUE(first_back.load());
}

// --- log arguments -----------------------------------------------------------

void levels_above_three() {
  uint32_t before = log_count_all();
  char dest[8];
  // A known fill pattern, together with tick = 1, makes any write through the output pointers
  // visible after the loop.
  memset(dest, 0x5a, sizeof dest);
  uint32_t tick = 1;
  // The counter is wider than the level on purpose: a uint8_t would wrap from 255 to 0, and the
  // condition would stay true for good.
  for (unsigned level = 4; level <= 255; ++level) {
    auto l = static_cast<uint8_t>(level);
    EXPECT_EQ(LogMessage(l, "x", 1), 0);
    EXPECT_EQ(GetLogCount(l), 0u);
    EXPECT_EQ(GetLogMessage(l, 0, dest, sizeof dest, &tick, nullptr, nullptr), 0u);
  }
  EXPECT_EQ(log_count_all(), before);
  EXPECT_EQ(tick, 1u);
  EXPECT_EQ(dest[0], 0x5a);
}

// Returns the index of the record just written, which is the count less one. This holds as long as
// nothing else logs at the same level in between.
uint32_t log_one(uint8_t level, const std::string& text) {
  EXPECT_EQ(LogMessage(level, text.data(), static_cast<uint32_t>(text.size())), 1);
  return GetLogCount(level) - 1;
}

void capacity_zero_and_null_outputs() {
  uint32_t index = log_one(2, "careless");
  char dest[4] = {'a', 'b', 'c', 'd'};
  // 8 is the length of "careless". It is reported even when nothing can be copied, so a host can
  // ask with capacity 0 first and then allocate.
  EXPECT_EQ(GetLogMessage(2, index, dest, 0, nullptr, nullptr, nullptr), 8u);
  EXPECT_EQ(GetLogMessage(2, index, nullptr, 0, nullptr, nullptr, nullptr), 8u);
  EXPECT_EQ(GetLogMessage(2, index, nullptr, 100, nullptr, nullptr, nullptr), 8u);
  EXPECT_EQ(std::string(dest, 4), "abcd");
  EXPECT_EQ(GetLogMessage(2, index, dest, 3, nullptr, nullptr, nullptr), 8u);
  // Capacity 3 copies "car" and leaves the fourth byte, "d", as it was: no terminating zero is
  // added, so the host has to go by the returned size.
  EXPECT_EQ(std::string(dest, 4), "card");
}

void length_limits() {
  std::string longest(LOG_MAX_MESSAGE, 'L');
  uint32_t index = log_one(3, longest);
  std::string back(LOG_MAX_MESSAGE, '\0');
  EXPECT_EQ(GetLogMessage(3, index, back.data(), LOG_MAX_MESSAGE, nullptr, nullptr, nullptr), LOG_MAX_MESSAGE);
  EXPECT_EQ(back, longest);

  // Only 16 bytes long while the calls below claim far more, so the length has to be rejected
  // before any byte of the message is read.
  char short_buffer[16] = "too short";
  uint32_t errors = GetLogCount(0);
  EXPECT_EQ(LogMessage(3, short_buffer, LOG_MAX_MESSAGE + 1), 0);
  EXPECT_EQ(LogMessage(3, short_buffer, 0xFFFFFFFFu), 0);
  // Each rejected message leaves one record at level 0, hence two more than before.
  EXPECT_EQ(GetLogCount(0), errors + 2);
  char text[40] = {};
  // Index errors + 1 is the second of the two new records. Its size of 32 is the 31 characters of
  // the text and a closing zero byte, which is why the string comparison works.
  EXPECT_EQ(GetLogMessage(0, errors + 1, text, sizeof text, nullptr, nullptr, nullptr), 32u);
  EXPECT_STREQ(text, "Logging error : message too big");
}

// --- PLC_ID ------------------------------------------------------------------

std::string identity_holder;

void starts_with_identity(const char* id, uint32_t identity_bytes) {
  // PLC_ID is a bare pointer, so the text is copied into a global that stays alive through both
  // runs.
  PLC_ID = id ? (identity_holder = id).data() : nullptr;
  must_end_within(10000, "a run with this PLC_ID", [] { run_plc_for(100); });
  byte_string file = read_file("retain_buffer_file");
  ASSERT_GE(file.size(), 12u);
  // Bytes 4 to 7 hold the identity size, lowest byte first. For 512 KiB they are 0, 0, 8, 0, and 8
  // << 16 gives 524288.
  EXPECT_EQ(file[4] | file[5] << 8 | file[6] << 16 | file[7] << 24, static_cast<int>(identity_bytes));
  EXPECT_TRUE(valid_retain_file(file, PLC_ID));
  // The second run starts with the file saved by the first, so it exercises the restore with this
  // identity as well as another save.
  must_end_within(10000, "a restart with this PLC_ID", [] { run_plc_for(50); });
  EXPECT_TRUE(valid_retain_file(read_file("retain_buffer_file"), PLC_ID));
  PLC_ID = nullptr;
}

void plc_id_null() { starts_with_identity(nullptr, 0); }
void plc_id_empty() { starts_with_identity("", 0); }
// Two characters make one identity byte: 0a and 1B give two, and the single 2 left over is
// dropped.
void plc_id_odd() { starts_with_identity("0a1B2", 2); }
void plc_id_not_hex() { starts_with_identity("zz-!", 2); }
// 2^20 characters in pairs make 2^19 identity bytes.
void plc_id_one_megabyte() { starts_with_identity(std::string(1 << 20, 'A').c_str(), 1 << 19); }

// --- hostile retain files and folders --------------------------------------------

const byte_string older_data = {1, 0, 1};

// A valid older save as the backup, a hazard where the main file goes: the
// PLC starts, runs and stops within bounds, the older save survives, and once
// the hazard is gone a save works again.
void survives_hazard(const std::function<void()>& make_hazard, const std::function<void()>& remove_hazard) {
  // Written before the hazard is made, because on a full or read-only disk it could no longer be.
  // The null identity matches the PLC_ID these cases run with.
  write_file("retain_buffer_file.bak", retain_file_bytes(nullptr, older_data));
  make_hazard();
  must_end_within(10000, "startPLC beside the hazard", [] { EXPECT_EQ(startPLC(0, nullptr), 0); });
  std::this_thread::sleep_for(1200ms);
  must_end_within(10000, "stopPLC beside the hazard", [] { stopPLC(); });
  // Either name will do: what matters is that at no point the last valid save is lost, not which
  // of the two files holds it.
  bool kept = valid_retain_file(read_file("retain_buffer_file.bak"), nullptr) ||
              valid_retain_file(read_file("retain_buffer_file"), nullptr);
  EXPECT_TRUE(kept) << "a valid retain file survives";
  remove_hazard();
  // The run on the healthy disk shows that the failed saves left nothing behind that blocks a
  // later one, such as a stale state or file.
  must_end_within(10000, "a run on a healthy disk", [] { run_plc_for(100); });
  EXPECT_TRUE(valid_retain_file(read_file("retain_buffer_file"), nullptr)) << "a later save works";
}

void remove_main() {
  // remove_all copes with the directory, the FIFO and the link alike; for the link it removes the
  // link and not its target. The error code form keeps a failure from throwing.
  std::error_code ignored;
  fs::remove_all("retain_buffer_file", ignored);
}

void retain_is_directory() {
  survives_hazard([] { fs::create_directory("retain_buffer_file"); }, remove_main);
}
void retain_is_fifo() {
  // Opening a FIFO for reading blocks until some process opens it for writing, and here none ever
  // does. A plain open during the start would hang.
  survives_hazard([] { ASSERT_EQ(mkfifo("retain_buffer_file", 0600), 0); }, remove_main);
}
void retain_is_dev_zero() {
  // /dev/zero never reports an end of file, so reading until the end would go on forever and keep
  // filling memory.
  survives_hazard([] { fs::create_symlink("/dev/zero", "retain_buffer_file"); }, remove_main);
}
void retain_unreadable() {
  survives_hazard(
      [] {
        // The main file has valid contents that differ from the backup and is then closed to
        // reading by its mode. Where the process may read it regardless, as root can, the start
        // still finds a valid file.
        write_file("retain_buffer_file", retain_file_bytes(nullptr, {0, 1, 0}));
        chmod("retain_buffer_file", 0);
      },
      remove_main);
}

void on_small_tmpfs(const std::function<void(small_tmpfs&)>& body) {
  small_tmpfs disk(64);
  if (!disk.mounted()) {
    // Leaves this function before the body runs, so the case is reported as skipped and not as
    // passed.
    GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  }
  {
    // Declared after the disk and in a scope of its own: the PLC is stopped while the folder is
    // still current, then the old folder returns, and only then is the disk unmounted.
    inside_folder inside(disk.path());
    body(disk);
    stopPLC();
  }
}

void retain_disk_full() {
  on_small_tmpfs([](small_tmpfs&) {
    survives_hazard(
        [] {
          // As large as the whole tmpfs. The backup already takes up part of the space, so the
          // write is cut short and leaves no room for a save.
          byte_string filler(64 * 1024, 0xEE);
          write_file("filler", filler);
        },
        [] { fs::remove("filler"); });
  });
}

void retain_folder_read_only() {
  on_small_tmpfs([](small_tmpfs& disk) {
    // Read-only from before the start until after the stop, so loading and saving both meet it.
    // The second remount makes the folder writable for the closing run.
    survives_hazard([&] { ASSERT_TRUE(disk.remount(true)); }, [&] { ASSERT_TRUE(disk.remount(false)); });
  });
}

// --- extreme timer arguments ---------------------------------------------------

void timer_extremes() {
  must_end_within(QUICK_MS, "PLC_SetTimer(INT64_MIN, 0)", [] { PLC_SetTimer(INT64_MIN, 0); });
  EXPECT_TRUE(cycle_runs()) << "at once, then every millisecond";
  uint32_t before = ticks_now();  // the cycle at once may come before PLC_SetTimer returns
  must_end_within(QUICK_MS, "PLC_SetTimer(-1, UINT64_MAX)", [] { PLC_SetTimer(-1, UINT64_MAX); });
  // With a period this long no second cycle will follow, so the one at once is the only evidence.
  // That is why the tick is read before the call.
  EXPECT_TRUE(cycle_runs_since(before)) << "at once";
  // The first expiry now lies too far ahead to be reached, so the stop has to interrupt the
  // timer's wait and not sit it out.
  must_end_within(QUICK_MS, "PLC_SetTimer(INT64_MAX, UINT64_MAX)", [] { PLC_SetTimer(INT64_MAX, UINT64_MAX); });
  expect_stops_promptly();
}

void align_tick_extremes() {
  must_end_within(QUICK_MS, "align_tick with extreme arguments", [] {
    // Six phases, three calls each and 25 ms between them add up to 450 ms of sleeping, well
    // inside the 2000 ms limit. The pauses let cycles run between the calls.
    for (int32_t phase : {INT32_MIN, -1, 0, 100, 101, INT32_MAX})
      for (int i = 0; i < 3; ++i) {
        align_tick(phase);
        std::this_thread::sleep_for(25ms);
      }
  });
  EXPECT_TRUE(cycle_runs());
}

// clang-format off
const host_case cases[] = {
    {"GetDebugData", plc_state::stopped, "1 at once, outputs but tick untouched", "no trace without a PLC", debug_data_fails},
    {"PythonIterator", plc_state::stopped, "null at once, block_out untouched", "no bridge without a PLC", python_iterator_null},
    {"WaitDebugData, LockPython, WaitPythonCommands", plc_state::stopped, "1, -1, -1 at once", "their semaphores do not exist", host_waits_fail},
    {"suspendDebug, resumeDebug, try-locks, releases", plc_state::stopped, "return at once; try-locks 0, releases 0", "their semaphores do not exist", section_calls_return},
    {"FreeDebugData", plc_state::stopped, "0", "the buffer is free", free_debug_data_free},
    {"stopPLC", plc_state::stopped, "returns at once", "nothing is open", stop_returns},
    {"align_tick, GetCycleStats, LogMessage, GetLogCount", plc_state::stopped, "return; the log works", "no PLC objects needed", small_calls_return},
    {"RegisterDebugVariable with a force", plc_state::stopped, "selected and forced from the first cycle, at the initial value", "start runs init, which overwrites a forced value", force_before_start_kept},
    {"GetDebugData", plc_state::after_stop, "1 at once", "the semaphores are closed", debug_data_fails},
    {"PythonIterator", plc_state::after_stop, "null at once", "the bridge is stopping", python_iterator_null},
    {"WaitDebugData, LockPython, WaitPythonCommands", plc_state::after_stop, "1, -1, -1 at once", "the semaphores are closed", host_waits_fail},
    {"suspendDebug, resumeDebug, try-locks, releases", plc_state::after_stop, "return at once; try-locks 0, releases 0", "the semaphores are closed", section_calls_return},
    {"stopPLC twice", plc_state::running, "the second returns 0 at once", "nothing is open any more", stop_twice},
    {"stopPLC from two threads at once", plc_state::running, "both return, the PLC is stopped once and starts again", "start and stop are serialised", stop_from_two_threads},
    {"startPLC while running", plc_state::running, "1, the PLC runs on", "one run at a time", start_twice},
    {"startPLC from two threads at once", plc_state::stopped, "one 0, the other 1", "start and stop are serialised", start_from_two_threads},
    {"resumeDebug without suspendDebug", plc_state::running, "0, tracing goes on, the next suspendDebug does not hang", "the release fails harmlessly", resume_without_suspend},
    {"FreeDebugData without GetDebugData", plc_state::running, "the previous state; the next trace is whole", "the buffer state is one exchange", free_without_get},
    {"GetDebugData from two threads", plc_state::running, "each hand-over wakes one reader; both return at stop", "readers never share a wake-up", two_trace_readers},
    {"PythonIterator from two threads", plc_state::running, "the second caller gets null at once", "one iterating thread: an answer must reach the block its caller took", two_python_iterators},
    {"GetDebugData/WaitDebugData with a null output", plc_state::running, "1 at once, no hand-over taken", "a null output has no meaning", null_trace_outputs},
    {"PLC_GetTime(null), compare-exchange on null, GetCycleStats(null)", plc_state::running, "nothing written; exchanges report a value other than expected; 1", "a null target has no meaning", null_time_and_exchange},
    {"RegisterDebugVariable(130, 2^31, 2^32-1)", plc_state::running, "nothing selected or forced", "rows are 0 to 129", out_of_range_rows_ignored},
    {"LogMessage, GetLogCount, GetLogMessage at levels 4 to 255", plc_state::running, "0, nothing written", "levels are 0 to 3", levels_above_three},
    {"GetLogMessage with capacity 0, null destination or outputs", plc_state::running, "the full size, only the capacity copied", "the size tells the host how much to ask for", capacity_zero_and_null_outputs},
    {"LogMessage of 16363, 16364 and 2^32-1 bytes from a short buffer", plc_state::running, "1 and read back whole; 0 with the error at level 0, nothing read", "16363 is the longest record that fits", length_limits},
    {"PLC_ID null", plc_state::stopped, "starts; 8-byte header", "no identity", plc_id_null},
    {"PLC_ID empty", plc_state::stopped, "starts; 8-byte header", "no identity", plc_id_empty},
    {"PLC_ID of odd length (0a1B2)", plc_state::stopped, "starts; 2 identity bytes", "the odd last character is ignored", plc_id_odd},
    {"PLC_ID not hexadecimal", plc_state::stopped, "starts; identity bytes 0", "a pair that does not scan gives 0", plc_id_not_hex},
    {"PLC_ID 1 MB long", plc_state::stopped, "starts; 512 KiB identity, saves and restores", "the identity is sized by the text", plc_id_one_megabyte},
    {"retain_buffer_file is a directory", plc_state::stopped, "starts from the backup; the backup survives; later saves work", "a save never destroys the last valid file", retain_is_directory},
    {"retain_buffer_file is a FIFO", plc_state::stopped, "starts without waiting for a writer; the backup survives", "the start must not block", retain_is_fifo},
    {"retain_buffer_file links to /dev/zero", plc_state::stopped, "starts without reading forever; the backup survives", "the start must not block", retain_is_dev_zero},
    {"retain_buffer_file unreadable", plc_state::stopped, "starts from the backup; the backup survives", "a save never destroys the last valid file", retain_unreadable},
    {"retain files on a full disk", plc_state::stopped, "the backup survives; a save after space is freed works", "a failed save never replaces a valid file", retain_disk_full},
    {"retain files in a read-only folder", plc_state::stopped, "the backup survives; a save after the folder is writable works", "a failed save never replaces a valid file", retain_folder_read_only},
    {"PLC_SetTimer(INT64_MIN, 0), (-1, UINT64_MAX), (INT64_MAX, UINT64_MAX)", plc_state::running, "returns; cycles at once; a far first expiry still stops promptly", "no overflow in the timer arithmetic", timer_extremes},
    {"align_tick(INT32_MIN, -1, 0, 100, 101, INT32_MAX)", plc_state::running, "returns; the cycle goes on", "no overflow in the alignment arithmetic", align_tick_extremes},
};
// clang-format on

class HostContract : public ::testing::TestWithParam<host_case> {
 protected:
  void SetUp() override {
    const host_case& c = GetParam();
    if (c.pending && !getenv("PLC_RUN_PENDING")) {
      // Skipping in SetUp keeps the check from running. TearDown is still called, which does no
      // harm because stopping an idle PLC returns at once.
      GTEST_SKIP() << c.pending;
    }
    // Every case starts without saved values, whatever the one before left. remove_all is needed
    // because a case may have put a directory in place of the file.
    for (const char* name : {"retain_buffer_file", "retain_buffer_file.bak"}) {
      std::error_code ignored;
      fs::remove_all(name, ignored);
    }
    if (c.state != plc_state::stopped) {
      // A failed start is fatal here, and the framework then leaves out the check, which would
      // otherwise run in the wrong state.
      ASSERT_EQ(startPLC(0, nullptr), 0);
    }
    // after_stop needs the start above as well: the objects must have been opened once before they
    // can be found closed.
    if (c.state == plc_state::after_stop) stopPLC();
  }
  void TearDown() override {
    // Runs after a check that failed half way too, so a PLC left running cannot leak into the next
    // case. Cases that already stopped it just stop it a second time.
    must_end_within(10000, "the closing stopPLC", [] { stopPLC(); });
    suspendDebug(0);
    // The selection outlives a stop, as a row registered before the start shows, so it has to be
    // cleared by hand.
    ResetDebugVariables();
    resumeDebug();
  }
};

TEST_P(HostContract, Behaves) { GetParam().check(); }

// Names are built from the index because GoogleTest accepts only letters, digits and underscores.
// Both this index and the # column of the document count from 0, so case7 is row 7 there.
std::string case_name(const testing::TestParamInfo<host_case>& info) { return "case" + std::to_string(info.index); }

INSTANTIATE_TEST_SUITE_P(Table, HostContract, testing::ValuesIn(cases), case_name);

std::string rendered_table() {
  std::ostringstream out;
  out << "# Host contract\n\n"
         "What a host gets when it calls the library carelessly: calls before the first start and after\n"
         "stop, calls repeated or made from two threads at once, null pointers, out-of-range numbers and\n"
         "hostile retain files. One line a case; `tests/contract/host_contract_test.cpp` holds the same\n"
         "table and checks every line (a line marked *pending* is skipped until its fix lands).\n\n"
         "The Python iterator serves one host thread: a `PythonIterator` call made while another thread\n"
         "is inside it returns null at once and changes nothing.\n\n"
         "| # | call | when | result | why |\n|---|---|---|---|---|\n";
  int i = 0;
  for (const host_case& c : cases) {
    out << "| " << i++ << " | " << c.call << " | " << state_text(c.state) << " | " << c.result;
    // A pending row stays in the document and is marked, so the table keeps its numbering and
    // shows which results are not yet checked.
    if (c.pending) out << " (*pending: " << c.pending << "*)";
    out << " | " << c.why << " |\n";
  }
  return out.str();
}

TEST(HostContractDocument, MatchesTable) {
  std::string expected = rendered_table();
  // The temporary stream is closed at the end of this statement, so the new text is on disk before
  // it is read back. After a rewrite the comparison therefore also confirms that the write worked.
  if (getenv("PLC_WRITE_DOCS")) std::ofstream(HOST_CONTRACT_DOC) << expected;
  std::ifstream in(HOST_CONTRACT_DOC);
  std::stringstream text;
  // A document that cannot be opened leaves the text empty, which then fails the comparison below.
  text << in.rdbuf();
  EXPECT_EQ(text.str(), expected) << HOST_CONTRACT_DOC
                                  << " differs from the table; rewrite it with PLC_WRITE_DOCS=1 and this test";
}

}  // namespace
