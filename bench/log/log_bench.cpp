// LogMessage against the lower bound of a plain copy of the same bytes into
// a ring of one's own, and against a ring guarded by a mutex, as one would
// write it by hand: 16- and 128-byte messages, 1, 2 and 4 writer threads on
// one level. LogMessage and the mutex ring take the same header values (the
// tick and one PLC_GetTime); the plain copy takes none.
//
//   build/native/bench/log/log_bench --benchmark_min_time=1 --benchmark_repetitions=5
//       --benchmark_out=log_bench.json --benchmark_out_format=json
//   bench/log/ratios.py log_bench.json
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "plc_log.h"
#include "plc_clock.h"
#include "plc_main.h"
#include "plc_sync.h"

namespace {

constexpr uint8_t LEVEL = 3;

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

// Lower bound: the same message and header bytes copied into a ring that
// only this thread uses; no clock, no synchronisation.
void BM_PlainCopy(benchmark::State& state) {
  static thread_local uint8_t ring[LOG_RING_SIZE];
  uint32_t length = static_cast<uint32_t>(state.range(0));
  uint32_t at = 0, count = 0;
  for (auto _ : state) {
    header_words header = {count++, length, 0, 0, 0};
    copy_into_ring(ring, at, message.text, length);
    copy_into_ring(ring, (at + length) & LOG_RING_MASK, &header, sizeof header);
    at = (at + length + LOG_HEADER_SIZE) & LOG_RING_MASK;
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

// The same record format, reserved and copied under one mutex.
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

// The clock reading every header needs, for reference.
void BM_GetTime(benchmark::State& state) {
  for (auto _ : state) {
    iec_time now;
    PLC_GetTime(&now);
    benchmark::DoNotOptimize(now);
  }
}

#define LOG_BENCH(fn) BENCHMARK(fn)->Arg(16)->Arg(128)->Threads(1)->Threads(2)->Threads(4)->UseRealTime()
LOG_BENCH(BM_LogMessage);
LOG_BENCH(BM_PlainCopy);
LOG_BENCH(BM_MutexRing);
BENCHMARK(BM_GetTime)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
