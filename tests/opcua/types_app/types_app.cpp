// A test application for the OPC UA server: a variable of every type the
// server maps, each at a value near its type's edge, and a cycle counter.
// The values are set at init and never stored again, so a client reads
// them as written here (or as forced).
//
// Built as its own PLC library, beside its listing
// (PLC_Quelvarinto.variables.csv in this folder, in the order of the table).
#include <cstring>

#include "app_interface.h"
#include "iec_types.h"

uint64_t common_ticktime__ = 10000000;  // 10 ms
uint32_t greatest_tick_count__ = 0;

namespace {

struct program {
  var_cell<iec_bool> FLAG;
  var_cell<int8_t> S8;
  var_cell<int16_t> S16;
  var_cell<int32_t> S32;
  var_cell<int64_t> S64;
  var_cell<uint8_t> U8;
  var_cell<uint16_t> U16;
  var_cell<uint32_t> U32;
  var_cell<uint64_t> U64;
  var_cell<uint8_t> B8;
  var_cell<uint16_t> W16;
  var_cell<uint32_t> D32;
  var_cell<uint64_t> L64;
  var_cell<float> R32;
  var_cell<double> R64;
  var_cell<iec_time> DELAY;
  var_cell<iec_time> BACK;
  var_cell<iec_string> TEXT;
  var_cell<iec_time> DAY;
  var_cell<iec_time> CLOCK;
  var_cell<iec_time> STAMP;
  var_cell<uint32_t> CYCLES;
} app;

}  // namespace

// Type codes: the base type index (REAL 0 ... DT 19).
const debug_var_row dbgvardsc[] = {{&app.FLAG, 15},  {&app.S8, 2},    {&app.S16, 3},   {&app.S32, 4},  {&app.S64, 5},
                                   {&app.U8, 6},     {&app.U16, 7},   {&app.U32, 8},   {&app.U64, 9},  {&app.B8, 11},
                                   {&app.W16, 12},   {&app.D32, 13},  {&app.L64, 14},  {&app.R32, 0},  {&app.R64, 1},
                                   {&app.DELAY, 10}, {&app.BACK, 10}, {&app.TEXT, 16}, {&app.DAY, 17}, {&app.CLOCK, 18},
                                   {&app.STAMP, 19}, {&app.CYCLES, 8}};
const uint32_t dbgvardsc_count = sizeof(dbgvardsc) / sizeof(dbgvardsc[0]);
static_assert(sizeof(dbgvardsc) / sizeof(dbgvardsc[0]) == 22, "rows of PLC_Quelvarinto.variables.csv");

void config_init__(void) {
  app = program{};
  app.FLAG.value = 1;
  app.S8.value = -128;
  app.S16.value = -32768;
  app.S32.value = -2147483647 - 1;
  app.S64.value = -9007199254740993;  // beyond a double's exact integers
  app.U8.value = 255;
  app.U16.value = 65535;
  app.U32.value = 4294967295u;
  app.U64.value = 18446744073709551615u;
  app.B8.value = 0xA5;
  app.W16.value = 0xBEEF;
  app.D32.value = 0xDEADBEEF;
  app.L64.value = 0x0123456789ABCDEF;
  app.R32.value = -1.5e-3f;
  app.R64.value = 6.02214076e23;
  app.DELAY.value = {90, 250000000};  // T#1m30s250ms
  app.BACK.value = {-2, 500000000};   // T#-1.5s
  const char text[] =
      "Gr\xFC\xDF"
      "e \xB0"
      "C";  // Latin-1: Grüße °C
  app.TEXT.value.len = sizeof text - 1;
  std::memcpy(app.TEXT.value.body, text, sizeof text - 1);
  app.DAY.value = {1706659200, 0};       // D#2024-01-31
  app.CLOCK.value = {45000, 500000000};  // TOD#12:30:00.5
  app.STAMP.value = {1706704200, 0};     // DT#2024-01-31-12:30:00
  app.CYCLES.flags |= VAR_RETAIN_FLAG;
}

void config_run__(uint32_t) { guarded_store(app.CYCLES, app.CYCLES.value + 1); }
