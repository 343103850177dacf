// A test application with one variable of each IEC elementary type, each
// holding a known value from the start, and a counter that changes every
// cycle. Built as its own PLC library, beside its listing
// (PLC_Quelvarinto.variables.csv in this folder, in the order of the table).
#include <cstring>

#include "app_interface.h"
#include "iec_types.h"

uint64_t common_ticktime__ = 10000000;  // 10 ms
uint32_t greatest_tick_count__ = 0;

namespace {

struct program {
  var_cell<uint32_t> COUNTER;
  var_cell<iec_bool> A_BOOL;
  var_cell<int8_t> A_SINT;
  var_cell<int16_t> A_INT;
  var_cell<int32_t> A_DINT;
  var_cell<int64_t> A_LINT;
  var_cell<uint8_t> A_USINT;
  var_cell<uint16_t> A_UINT;
  var_cell<uint32_t> A_UDINT;
  var_cell<uint64_t> A_ULINT;
  var_cell<float> A_REAL;
  var_cell<double> A_LREAL;
  var_cell<iec_time> A_TIME;
  var_cell<uint8_t> A_BYTE;
  var_cell<uint16_t> A_WORD;
  var_cell<uint32_t> A_DWORD;
  var_cell<uint64_t> A_LWORD;
  var_cell<iec_string> A_STRING;
  var_cell<iec_time> A_DATE;
  var_cell<iec_time> A_TOD;
  var_cell<iec_time> A_DT;
} app;

constexpr int32_t day_2024_01_31 = 19753 * 86400;  // seconds since 1970-01-01

}  // namespace

// Type codes: the base type index of the listing's type.
const debug_var_row dbgvardsc[] = {{&app.COUNTER, 8},  {&app.A_BOOL, 15},   {&app.A_SINT, 2},  {&app.A_INT, 3},
                                   {&app.A_DINT, 4},   {&app.A_LINT, 5},    {&app.A_USINT, 6}, {&app.A_UINT, 7},
                                   {&app.A_UDINT, 8},  {&app.A_ULINT, 9},   {&app.A_REAL, 0},  {&app.A_LREAL, 1},
                                   {&app.A_TIME, 10},  {&app.A_BYTE, 11},   {&app.A_WORD, 12}, {&app.A_DWORD, 13},
                                   {&app.A_LWORD, 14}, {&app.A_STRING, 16}, {&app.A_DATE, 17}, {&app.A_TOD, 18},
                                   {&app.A_DT, 19}};
const uint32_t dbgvardsc_count = sizeof(dbgvardsc) / sizeof(dbgvardsc[0]);
static_assert(sizeof(dbgvardsc) / sizeof(dbgvardsc[0]) == 21, "rows of PLC_Quelvarinto.variables.csv");

void config_init__(void) {
  app.COUNTER.value = 0;
  app.A_BOOL.value = 1;
  app.A_SINT.value = -5;
  app.A_INT.value = -300;
  app.A_DINT.value = -70000;
  app.A_LINT.value = -5000000000;
  app.A_USINT.value = 200;
  app.A_UINT.value = 60000;
  app.A_UDINT.value = 4000000000u;
  app.A_ULINT.value = 18446744073709551615u;
  app.A_REAL.value = 1.5f;
  app.A_LREAL.value = -2.25;
  app.A_TIME.value = {90, 0};
  app.A_BYTE.value = 0xAB;
  app.A_WORD.value = 0xFFFF;
  app.A_DWORD.value = 0xDEADBEEF;
  app.A_LWORD.value = 0x0123456789ABCDEF;
  app.A_STRING.value.len = 4;
  std::memcpy(app.A_STRING.value.body, "it's", 4);
  app.A_DATE.value = {day_2024_01_31, 0};
  app.A_TOD.value = {12 * 3600 + 30 * 60, 500000000};
  app.A_DT.value = {day_2024_01_31 + 12 * 3600 + 30 * 60, 0};
}

void config_run__(uint32_t) { guarded_store(app.COUNTER, app.COUNTER.value + 1); }
