// The retain writer: saves are written off the cycle thread, a newer
// snapshot replaces one the writer has not taken yet, and the stop returns
// only once the last save is written.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "debugger_test_support.h"
#include "retain_app.h"

namespace {

char id_0a1b[] = "0A1B";
const bytes identity = {0x0A, 0x1B};

void set_retained(uint8_t v) { app.first.value = app.second.value = app.third.value = v; }

// Holds every rotation of the retain file until opened; counts them.
struct rotation_gate {
  static inline std::mutex mu;
  static inline std::condition_variable changed;
  static inline bool open = false;
  static inline int entered = 0;
  static inline decltype(plc_os.file_replace) real = nullptr;

  rotation_gate() {
    open = false;
    entered = 0;
    real = plc_os.file_replace;
    plc_os.file_replace = [](const char* from, const char* to) {
      std::unique_lock<std::mutex> lock(mu);
      entered++;
      changed.notify_all();
      changed.wait(lock, [] { return open; });
      return real(from, to);
    };
  }
  ~rotation_gate() {
    let_through();
    plc_os.file_replace = real;
  }
  static bool wait_entered(int count) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return entered >= count; });
  }
  static void let_through() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    changed.notify_all();
  }
};

class RetainWriter : public testing::Test {
 protected:
  void SetUp() override {
    PLC_ID = id_0a1b;
    last_save = {0, 0};
    set_env("PLC_RETAIN_FSYNC", nullptr);
    write_file(rb_file, retain_file(identity, {1, 2, 3}));  // valid: the first save rotates it
  }
  void TearDown() override { PLC_ID = nullptr; }
  fake_clock clock;
  rotation_gate gate;
};

TEST_F(RetainWriter, CyclesGoOnWhileASaveIsHeldAndTheNewestSnapshotIsWrittenNext) {
  manual_plc plc;
  uint64_t handed = retain_writer_handed();
  set_retained(4);
  plc.wake();
  ASSERT_TRUE(gate.wait_entered(1)) << "the writer is inside the first save";
  for (uint8_t v : {5, 6}) {
    clock.advance_ms(1001);
    set_retained(v);
    plc.wake();  // returns although the writer is held
  }
  EXPECT_EQ(retain_writer_handed() - handed, 3u);
  gate.let_through();
  plc.cycle();  // no save due: waits for the writer only
  EXPECT_EQ(read_file(rb_file), retain_file(identity, {6, 6, 6}));
  EXPECT_EQ(read_file(rb_file_bckp), retain_file(identity, {4, 4, 4})) << "the snapshot of 5 was replaced unwritten";
  EXPECT_EQ(gate.entered, 2);
}

TEST_F(RetainWriter, StopReturnsOnlyOnceTheLastSaveIsWritten) {
  manual_plc plc;
  set_retained(4);
  plc.wake();
  ASSERT_TRUE(gate.wait_entered(1));
  set_retained(9);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    plc.stop();
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stopped.load()) << "the stop waits for the writer";
  gate.let_through();
  stopper.join();
  EXPECT_EQ(read_file(rb_file), retain_file(identity, {9, 9, 9})) << "the stopping cycle's save";
}

// A host that drives the cycles itself, through the exported timer wake-up,
// has its saves written as they fall due, not only at the stop.
TEST_F(RetainWriter, SavesOfCyclesDrivenThroughTheExportsAreWritten) {
  gate.let_through();
  manual_plc plc;
  set_retained(7);
  uint64_t handed = retain_writer_handed();
  PLC_timer_notify();
  ASSERT_EQ(retain_writer_handed(), handed + 1) << "the first cycle's save is handed over";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (retain_writer_written() < retain_writer_handed() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(read_file(rb_file), retain_file(identity, {7, 7, 7}));
}

#if defined(__linux__)
size_t threads_of_this_process() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}
#endif

// A host that runs the start-up again without a cleanup in between: the
// first writer is replaced, not left behind, and the save made before is kept.
TEST_F(RetainWriter, ASecondInitReplacesTheWriter) {
  gate.let_through();
#if defined(__linux__)
  { manual_plc first; }  // a process's first threads may bring helpers of their own (a sanitizer's)
  last_save = {0, 0};
  size_t threads_before = threads_of_this_process();
#endif
  {
    manual_plc plc;
    set_retained(3);
    plc.cycle();
    ASSERT_EQ(__init(0, nullptr), 0);
    EXPECT_EQ(app.first.value, 3) << "restored from the save just written";
    plc.cycle();
  }
  EXPECT_EQ(read_file(rb_file), retain_file(identity, {3, 3, 3}));
#if defined(__linux__)
  EXPECT_EQ(threads_of_this_process(), threads_before) << "no writer thread left running";
#endif
}

}  // namespace
