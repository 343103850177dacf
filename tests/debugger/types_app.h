// A small application with a row of each kind the debugger must handle:
// values in place, a retained STRING, a reference, output references, a
// skipped row and a row with an unknown code.
#pragma once

#include <atomic>
#include <cstdint>

#include "iec_types.h"
#include "plc_debugger.h"

struct types_app_vars {
  var_cell<iec_bool> flag;    // row 0, BOOL
  var_cell<iec_word> word;    // row 1, WORD
  var_cell<iec_time> time;    // row 2, TIME
  var_cell<iec_string> text;  // row 3, STRING, retained
  var_cell<iec_word> word_target;
  ref_cell<iec_word> word_ref;  // row 4, reference to word_target.value
  var_cell<iec_time> time_target;
  ref_cell<iec_time> time_out;  // row 5, output reference to time_target.value
                                // row 6: code 60, no cell
                                // row 7: code 61, no cell
  var_cell<iec_sint> kept;      // row 8, SINT, retained
  var_cell<double> lreal_target;
  ref_cell<double> lreal_out;  // row 9, output reference to lreal_target.value
};

enum types_app_row : uint32_t {
  ROW_FLAG,
  ROW_WORD,
  ROW_TIME,
  ROW_TEXT,
  ROW_WORD_REF,
  ROW_TIME_OUT,
  ROW_SKIPPED,
  ROW_UNKNOWN,
  ROW_KEPT,
  ROW_LREAL_OUT,
  TYPES_APP_ROWS
};

extern types_app_vars app;
// The program body, run on the cycle thread once per cycle when set.
extern std::atomic<void (*)(uint32_t tick)> app_program;
