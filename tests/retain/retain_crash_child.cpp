// A PLC process for the crash test: it runs a program whose retained values
// all derive from one counter that grows by one every cycle, hands a save to
// the retain writer every cycle (its wall clock jumps two seconds per
// reading) and reports on a pipe
//  - at its first cycle, the values restored at start (START),
//  - at every later cycle, the values the previous cycle handed over
//    (HANDED): nothing changes them between that cycle's snapshot and the
//    next cycle's program,
//  - when the writer has completed a save since the last report, the values
//    that save holds (WRITTEN), known by the snapshot's number.
// It runs until it is killed.
//
//   retain_crash_child <report fd>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app_interface.h"
#include "crash_report.h"
#include "iec_types.h"
#include "plc_clock.h"
#include "plc_main.h"
#include "plc_platform.h"
#include "plc_retain_writer.h"
#include "plc_sync.h"

namespace {

struct {
  var_cell<int32_t> counter;      // DINT, retained
  var_cell<iec_bool> spare;       // BOOL
  var_cell<uint32_t> complement;  // UDINT, retained: ~counter
  var_cell<iec_string> text;      // STRING, retained: counter in decimal
  var_cell<iec_time> time;        // TIME, retained: {counter, counter % 1000 ms}
} vars;

int report_fd = -1;
bool first_cycle = true;

iec_string decimal(int32_t value) {
  iec_string s{};
  s.len = static_cast<uint8_t>(snprintf(s.body, sizeof s.body, "%d", value));
  return s;
}
iec_time time_of(int32_t value) { return {value, (value % 1000) * 1000000}; }

void init_values(int32_t counter) {
  init_cell(vars.counter, counter, 1);
  init_cell(vars.complement, ~static_cast<uint32_t>(counter), 1);
  init_cell(vars.text, decimal(counter), 1);
  init_cell(vars.time, time_of(counter), 1);
}

void store_values(int32_t counter) {
  guarded_store(vars.counter, counter);
  guarded_store(vars.complement, ~static_cast<uint32_t>(counter));
  guarded_store(vars.text, decimal(counter));
  guarded_store(vars.time, time_of(counter));
}

bool consistent(void) {
  int32_t counter = vars.counter.value;
  iec_string text = decimal(counter);
  return vars.complement.value == ~static_cast<uint32_t>(counter) &&
         memcmp(&vars.text.value, &text, sizeof text) == 0 && time_eq(vars.time.value, time_of(counter));
}

void report(uint32_t kind, int32_t counter, bool values_agree) {
  crash_report r{kind, counter, values_agree ? 1u : 0u};
  if (write(report_fd, &r, sizeof r) != sizeof r) _exit(3);
}

// The counter of each snapshot by its number; the writer is never this many
// snapshots behind.
constexpr uint64_t SNAPSHOT_RING = 4096;
int32_t counter_of_snapshot[SNAPSHOT_RING];
uint64_t last_written = 0;

std::atomic<int64_t> clock_readings{0};
void jumping_clock(plc_wall_time* out) {
  out->time = static_cast<int32_t>(1000000000 + 2 * clock_readings.fetch_add(1));
  out->millitm = 0;
  out->timezone = 0;
  out->dstflag = 0;
}

}  // namespace

uint64_t common_ticktime__ = 1000000;
uint32_t greatest_tick_count__ = 0;

const debug_var_row dbgvardsc[] = {
    {&vars.counter, TYPE_CODE_DINT}, {&vars.spare, TYPE_CODE_BOOL}, {&vars.complement, TYPE_CODE_UDINT},
    {&vars.text, TYPE_CODE_STRING},  {&vars.time, TYPE_CODE_TIME},
};
const uint32_t dbgvardsc_count = sizeof dbgvardsc / sizeof dbgvardsc[0];

void config_init__(void) {
  init_values(0);
  init_cell(vars.spare, iec_bool{0}, 0);
}

void config_run__(uint32_t tick) {
  if (!first_cycle) counter_of_snapshot[retain_writer_handed() % SNAPSHOT_RING] = vars.counter.value;
  report(first_cycle ? CRASH_START : CRASH_HANDED, vars.counter.value, consistent());
  first_cycle = false;
  uint64_t written = retain_writer_written();
  if (written != last_written) report(CRASH_WRITTEN, counter_of_snapshot[written % SNAPSHOT_RING], true);
  last_written = written;
  store_values(vars.counter.value + 1);
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  report_fd = atoi(argv[1]);
  plc_os.wall_clock = jumping_clock;
  static char id[] = "C0FFEE";
  PLC_ID = id;
  if (startPLC(0, nullptr) != 0) return 1;
  for (;;) pause();
}
