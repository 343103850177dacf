// LogMessage against its floor (one CLOCK_REALTIME reading and a plain copy
// of the same bytes into a ring of one's own), against what the record
// format needs at least (the floor with PLC_GetTime and one uncontended
// compare-exchange), and against a ring guarded by a mutex, as one would
// write it by hand: 16- and 128-byte messages, 1, 2, 4 and
// 8 writer threads on one level. Then the cycle's LogMessage on level 2 while
// 0, 1, 4 or 8 host threads log flat out on level 3, or on level 1, beside
// the same number of threads busy with work that shares nothing with the log.
//
//   build/native/bench/log/log_bench --benchmark_min_time=1 --benchmark_repetitions=5
//       --benchmark_out=log_bench.json --benchmark_out_format=json
//   bench/log/ratios.py log_bench.json
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "plc_clock.h"
#include "plc_log.h"
#include "plc_main.h"
#include "plc_sync.h"

namespace {

constexpr uint8_t LEVEL = 3;
constexpr uint8_t CYCLE_LEVEL = 2;

struct message_bytes {
  char text[128];
  message_bytes() {
    for (int i = 0; i < 128; ++i) text[i] = static_cast<char>('a' + i % 26);
  }
};
const message_bytes message;

void copy_into_ring(uint8_t* ring, uint32_t at, const void* src, uint32_t n) {
  uint32_t first = std::min(n, LOG_RING_SIZE - at);
  memcpy(ring + at, src, first);
  memcpy(ring, static_cast<const uint8_t*>(src) + first, n - first);
}

struct header_words {
  uint32_t index, size, tick;
  int32_t sec, nsec;
};

void BM_LogMessage(benchmark::State& state) {
  uint32_t length = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(LogMessage(LEVEL, message.text, length));
  state.SetItemsProcessed(state.iterations());
}

// The work a message needs and nothing more: one wall-clock reading and the
// message and header bytes copied into a ring that only this thread uses.
struct own_ring {
  uint8_t bytes[LOG_RING_SIZE];
  uint32_t at = 0, count = 0;
  void put(uint32_t length) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    header_words header = {count++, length, 0, static_cast<int32_t>(now.tv_sec), static_cast<int32_t>(now.tv_nsec)};
    copy_into_ring(bytes, at, message.text, length);
    copy_into_ring(bytes, (at + length) & LOG_RING_MASK, &header, sizeof header);
    at = (at + length + LOG_HEADER_SIZE) & LOG_RING_MASK;
    benchmark::ClobberMemory();
  }
};

void BM_Floor(benchmark::State& state) {
  static thread_local own_ring ring;
  uint32_t length = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) ring.put(length);
  state.SetItemsProcessed(state.iterations());
}

// What the record format and its reservation need at least: the floor with
// the header's PLC_GetTime reading in place of the bare clock, and the
// 64-bit compare-exchange that reserves the bytes, on a cursor of this
// thread's own.
void BM_Reserved(benchmark::State& state) {
  static thread_local uint8_t ring[LOG_RING_SIZE];
  alignas(64) static thread_local int64_t cursor = 0;
  uint32_t length = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    iec_time now;
    PLC_GetTime(&now);
    int64_t seen = std::atomic_ref<int64_t>(cursor).load(std::memory_order_relaxed);
    uint32_t at = static_cast<uint32_t>(seen) & LOG_RING_MASK, count = static_cast<uint32_t>(seen >> 32);
    int64_t next = static_cast<int64_t>(static_cast<uint64_t>(count + 1) << 32 |
                                        ((at + length + LOG_HEADER_SIZE) & LOG_RING_MASK));
    std::atomic_ref<int64_t>(cursor).compare_exchange_strong(seen, next, std::memory_order_acq_rel);
    header_words header = {count, length, plc_tick_load(), now.sec, now.nsec};
    copy_into_ring(ring, at, message.text, length);
    copy_into_ring(ring, (at + length) & LOG_RING_MASK, &header, sizeof header);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

struct mutex_ring {
  std::mutex lock;
  uint32_t at = 0, count = 0;
  uint8_t bytes[LOG_RING_SIZE];
};
mutex_ring guarded;

// The same record format, reserved and copied under one mutex, with the same
// header values as LogMessage (the tick and one PLC_GetTime).
void BM_MutexRing(benchmark::State& state) {
  uint32_t length = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    iec_time now;
    PLC_GetTime(&now);
    header_words header = {0, length, plc_tick_load(), now.sec, now.nsec};
    std::lock_guard<std::mutex> hold(guarded.lock);
    header.index = guarded.count++;
    copy_into_ring(guarded.bytes, guarded.at, message.text, length);
    copy_into_ring(guarded.bytes, (guarded.at + length) & LOG_RING_MASK, &header, sizeof header);
    guarded.at = (guarded.at + length + LOG_HEADER_SIZE) & LOG_RING_MASK;
  }
  state.SetItemsProcessed(state.iterations());
}

// One thread (the cycle) logs 16 bytes on its level while `hosts` threads
// run `work` flat out.
template <typename Work>
void cycle_beside(benchmark::State& state, int64_t hosts, Work work) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int64_t i = 0; i < hosts; ++i)
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) work();
    });
  for (auto _ : state) benchmark::DoNotOptimize(LogMessage(CYCLE_LEVEL, message.text, 16));
  stop.store(true);
  for (auto& t : threads) t.join();
  state.SetItemsProcessed(state.iterations());
}

// `state.range(0)` host threads log 128 bytes on level `state.range(1)`.
void BM_CycleBesideHosts(benchmark::State& state) {
  auto host_level = static_cast<uint8_t>(state.range(1));
  cycle_beside(state, state.range(0), [&] { LogMessage(host_level, message.text, 128); });
}

// The reference for the above: as many threads doing the floor's work of a
// 128-byte message, each into a ring of its own, so sharing nothing with the
// log; what they cost the cycle is the machine's (shared caches, memory,
// cores busy), not the log's.
void BM_CycleBesideBusy(benchmark::State& state) {
  cycle_beside(state, state.range(0), [] {
    static thread_local own_ring ring;
    ring.put(128);
  });
}

#define LOG_BENCH(fn) BENCHMARK(fn)->Arg(16)->Arg(128)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime()
LOG_BENCH(BM_LogMessage);
LOG_BENCH(BM_Floor);
BENCHMARK(BM_Reserved)->Arg(16)->Arg(128)->UseRealTime();
LOG_BENCH(BM_MutexRing);
// Level 3's cursor has a cache line of its own; level 1's shares the cycle's.
BENCHMARK(BM_CycleBesideHosts)->ArgsProduct({{0, 1, 4, 8}, {LEVEL, 1}})->UseRealTime();
BENCHMARK(BM_CycleBesideBusy)->Arg(0)->Arg(1)->Arg(4)->Arg(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
