// The trace walk on arbitrary selections and forced values: a sequence of
// host operations (select, force, reset, cycle) run against the debugger
// while it defers changes to the cycle, as a running PLC does. After every
// cycle that made a trace, the trace is checked against a model: the
// selected rows in table order, each at its size (a STRING as its length
// byte and the characters in use), forced rows with their forced bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "PLC_Quelvarinto.h"
#include "fuzz_app.h"
#include "iec_types.h"
#include "manual_cycle.h"
#include "plc_clock.h"
#include "plc_debugger.h"
#include "plc_main.h"
#include "plc_sync.h"

using bytes = std::vector<uint8_t>;

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "trace model mismatch: %s\n", what);
  abort();
}

bool is_string(uint32_t row) { return type_code_base(dbgvardsc[row].type_code) == TYPE_CODE_STRING; }

// Per selected row: the forced bytes, or empty when only selected.
using selection = std::map<uint32_t, bytes>;

// The walk leaves out rows that do not fit the buffer; this table's STRING
// rows together exceed it, which a table must not. A selection that might
// not fit is only held to the buffer's size.
void check_trace(const selection& selected) {
  if (!plc_os.sem_try_take(debug_wait_sem)) return;
  plc_os.sem_release(debug_wait_sem);
  uint32_t tick = 0, size = 0;
  void* buffer = nullptr;
  check(GetDebugData(&tick, &size, &buffer) == 0, "a trace was ready");
  uint32_t longest = 0;
  for (const auto& entry : selected) longest += TypeSize(dbgvardsc[entry.first].type_code);
  if (longest > sizeof debug_buffer) {
    check(size <= sizeof debug_buffer, "the trace fits its buffer");
    FreeDebugData();
    return;
  }
  const auto* at = static_cast<const uint8_t*>(buffer);
  uint32_t pos = 0;
  for (const auto& [row, forced] : selected) {
    uint32_t n = TypeSize(dbgvardsc[row].type_code);
    if (is_string(row)) {
      check(pos < size, "a STRING's length byte");
      n = 1 + (at[pos] < 126 ? at[pos] : 126);
    }
    check(pos + n <= size, "the trace holds every selected row");
    if (!forced.empty()) check(memcmp(at + pos, forced.data(), n) == 0, "a forced value");
    pos += n;
  }
  check(pos == size, "the trace size");
  FreeDebugData();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  ResetDebugVariables();
  FreeDebugData();
  manual_cycle plc;
  suspendDebug(0);
  resumeDebug();
  selection staged, applied;
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: {
        uint32_t row = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, dbgvardsc_count + 2)
                                        : in.ConsumeIntegral<uint32_t>();
        bool force = in.ConsumeBool();
        bytes value = in.ConsumeBytes<uint8_t>(sizeof(iec_string));
        value.resize(sizeof(iec_string));
        RegisterDebugVariable(row, force ? value.data() : nullptr);
        if (row >= dbgvardsc_count || dbgvardsc[row].type_code >= TYPE_CODE_SKIP) break;
        value.resize(TypeSize(dbgvardsc[row].type_code));
        if (force)
          staged[row] = value;
        else
          staged.try_emplace(row);
        break;
      }
      case 1:
        ResetDebugVariables();
        staged.clear();
        break;
      case 2: FreeDebugData(); break;
      default:
        plc.wake();
        applied = staged;
        check_trace(applied);
        break;
    }
  }
  plc.stop();
  return 0;
}
