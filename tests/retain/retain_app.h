// A small application with three retained BOOLs among other variables: 3
// bytes of retained data, as in the product.
#pragma once

#include "iec_types.h"

struct retain_app_vars {
  var_cell<iec_bool> first;   // row 0, retained
  var_cell<iec_word> word;    // row 1
  var_cell<iec_bool> second;  // row 2, retained
  var_cell<iec_time> time;    // row 3
  var_cell<iec_bool> third;   // row 4, retained
};

extern retain_app_vars app;

// The initial values of the retained variables.
constexpr iec_bool DEFAULT_FIRST = 1, DEFAULT_SECOND = 0, DEFAULT_THIRD = 1;
