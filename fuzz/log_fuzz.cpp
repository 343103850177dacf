// The log reader on arbitrary ring bytes and cursors: one level's ring and
// cursor are overwritten with the input, as a host may do, then messages are
// read back into destinations of exactly their capacity. No read or write
// may leave the ring or the destination (AddressSanitizer watches), outputs
// are written only with a found message, and a returned size is never above
// what a ring can hold.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "plc_log.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "log reader: %s\n", what);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  auto level = static_cast<uint8_t>(in.ConsumeIntegralInRange<int>(0, LOG_LEVELS - 1));
  LogCursor[level] = in.ConsumeIntegral<int64_t>();
  std::vector<uint8_t> ring = in.ConsumeBytes<uint8_t>(LOG_RING_SIZE);
  ring.resize(LOG_RING_SIZE);
  memcpy(LogBuff[level], ring.data(), LOG_RING_SIZE);

  auto count = static_cast<uint32_t>(static_cast<uint64_t>(LogCursor[level]) >> 32);
  for (int reads = 0; reads < 8 && in.remaining_bytes() > 0; ++reads) {
    uint32_t index =
        in.ConsumeBool() ? count - 1 - in.ConsumeIntegralInRange<uint32_t>(0, 64) : in.ConsumeIntegral<uint32_t>();
    uint32_t capacity = in.ConsumeIntegralInRange<uint32_t>(0, LOG_RING_SIZE + 16);
    std::vector<char> dest(capacity);
    uint32_t tick = 0xDEADBEEF;
    int32_t sec = -7, nsec = -7;
    uint32_t got = GetLogMessage(level, index, capacity ? dest.data() : nullptr, capacity, &tick, &sec, &nsec);
    check(got <= LOG_MAX_MESSAGE, "a size above the longest message");
    if (got == 0 && tick == 0xDEADBEEF) check(sec == -7 && nsec == -7, "outputs written without a message");
  }
  ResetLogCount();
  return 0;
}
