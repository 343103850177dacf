// The retain writer.
//
// Hand-over: three snapshot buffers of the same size. At any moment one is
// the cycle's (being filled), one the writer's (being written) and one sits in
// `middle` together with a FRESH bit that says it holds a snapshot not yet
// taken. Only the cycle sets FRESH, only the writer clears it, and each side
// trades buffers with one atomic exchange of `middle`:
// - (A) the cycle stores the snapshot and its number, then exchanges its
//   buffer into `middle` with FRESH (acq_rel: the bytes are released with
//   it) and takes back whatever was there, fresh or not: an untaken snapshot
//   is dropped for the newer one, and the cycle never waits.
// - (B) the writer, seeing FRESH, exchanges its own buffer into `middle`
//   without FRESH (acq_rel: acquires the bytes) and writes what it got.
// - (C) after the save the writer stores the snapshot's number in `written`
//   (release) and releases done_sem, for a drainer to recheck.
// The cycle thread wakes the writer through work_sem after a cycle that
// handed over (and a drain or the stop does); counts merge, and the writer
// takes every fresh snapshot after each wake-up.
#include "plc_retain_writer.h"

#include <atomic>
#include <cstdlib>

#include "plc_platform.h"
#include "plc_retain.h"
#include "plc_thread_checks.h"

namespace {

constexpr uint32_t INDEX_MASK = 3;
constexpr uint32_t FRESH = 4;

struct {
  uint8_t* buffers[3];
  uint64_t numbers[3];  // the number of the snapshot in each buffer
  uint32_t size;
  uint32_t cycle_index;   // cycle thread only
  uint32_t writer_index;  // writer thread only
  plc_sem* work_sem;
  plc_sem* done_sem;
  plc_thread* thread;
} writer;

std::atomic<uint32_t> middle{0};
std::atomic<uint64_t> handed{0}, written{0};
std::atomic<bool> stopping{false};
std::atomic<bool> wake_due{false};  // cycle thread only; atomic for the stop's reset

void write_fresh(void) {
  if (!(middle.load(std::memory_order_relaxed) & FRESH)) return;
  uint32_t taken = middle.exchange(writer.writer_index, std::memory_order_acq_rel);  // (B)
  writer.writer_index = taken & INDEX_MASK;
  retain_begin_save();
  Retain(0, writer.size, writer.buffers[writer.writer_index]);
  ValidateRetainBuffer();
  written.store(writer.numbers[writer.writer_index], std::memory_order_release);  // (C)
  plc_os.sem_release(writer.done_sem);
}

// The stop is set after the last hand-over, so a final look after seeing it
// finds every snapshot.
uint32_t writer_loop(void*) {
  for (;;) {
    plc_os.sem_take(writer.work_sem);
    write_fresh();
    if (stopping.load(std::memory_order_acquire)) {
      write_fresh();
      return 0;
    }
  }
}

void release_objects(void) {
  if (writer.work_sem) plc_os.sem_close(writer.work_sem);
  if (writer.done_sem) plc_os.sem_close(writer.done_sem);
  free(writer.buffers[0]);
  writer = {};
}

}  // namespace

bool retain_writer_start(uint32_t data_size) {
  retain_writer_stop();
  uint8_t* block = static_cast<uint8_t*>(malloc(3 * static_cast<size_t>(data_size)));
  if (!block) return false;
  writer = {{block, block + data_size, block + 2 * static_cast<size_t>(data_size)},
            {0, 0, 0},
            data_size,
            0,
            1,
            nullptr,
            nullptr,
            nullptr};
  middle.store(2, std::memory_order_relaxed);
  written.store(handed.load(std::memory_order_relaxed), std::memory_order_relaxed);
  stopping.store(false, std::memory_order_relaxed);
  wake_due.store(false, std::memory_order_relaxed);
  writer.work_sem = plc_os.sem_create(0);
  writer.done_sem = plc_os.sem_create(0);
  if (writer.work_sem && writer.done_sem) writer.thread = plc_os.thread_start(writer_loop, nullptr);
  if (writer.thread) return true;
  release_objects();
  return false;
}

void retain_writer_stop(void) {
  if (!writer.thread) return;
  stopping.store(true, std::memory_order_release);
  plc_os.sem_release(writer.work_sem);
  plc_os.thread_join(writer.thread);
  plc_os.thread_close(writer.thread);
  release_objects();
}

uint8_t* retain_writer_snapshot(void) {
  assert(cycle_thread.here());
  return writer.thread ? writer.buffers[writer.cycle_index] : nullptr;
}

void retain_writer_hand_over(void) {
  assert(cycle_thread.here());
  uint64_t number = handed.load(std::memory_order_relaxed) + 1;
  writer.numbers[writer.cycle_index] = number;
  uint32_t previous = middle.exchange(writer.cycle_index | FRESH, std::memory_order_acq_rel);  // (A)
  writer.cycle_index = previous & INDEX_MASK;
  handed.store(number, std::memory_order_release);
  wake_due.store(true, std::memory_order_relaxed);
}

void retain_writer_wake(void) {
  if (!wake_due.load(std::memory_order_relaxed)) return;
  wake_due.store(false, std::memory_order_relaxed);
  plc_os.sem_release(writer.work_sem);
}

uint64_t retain_writer_handed(void) { return handed.load(std::memory_order_acquire); }
uint64_t retain_writer_written(void) { return written.load(std::memory_order_acquire); }

void retain_writer_drain(void) {
  if (!writer.thread) return;
  uint64_t target = handed.load(std::memory_order_acquire);
  plc_os.sem_release(writer.work_sem);
  while (written.load(std::memory_order_acquire) < target) plc_os.sem_take(writer.done_sem);
}
