// The standard function blocks F_TRIG and TOF. Private to each module that
// includes this header (static): the library exports neither.
#pragma once

#include "plc_clock.h"
#include "pous.h"
#include "standard_functions.h"

static inline void F_TRIG_init__(F_TRIG* instance, iec_bool retain) { POU_INIT_VARIABLES(F_TRIG) }

// Q is TRUE for the one execution after CLK went from TRUE to FALSE.
static inline void F_TRIG_body__(F_TRIG* self) {
  if (!block_enabled(self->EN, self->ENO)) return;
  guarded_store(self->Q, iec_bool(!self->CLK.value && !self->CLK_WAS_LOW.value));
  guarded_store(self->CLK_WAS_LOW, iec_bool(!self->CLK.value));
}

static inline void TOF_init__(TOF* instance, iec_bool retain) { POU_INIT_VARIABLES(TOF) }

// Off delay on __CURRENT_TIME. PHASE: 0 idle, 1 timing from OFF_START, 2
// elapsed. PT is read afresh at every execution while timing.
static inline void TOF_body__(TOF* self) {
  if (!block_enabled(self->EN, self->ENO)) return;
  guarded_store(self->NOW, __CURRENT_TIME);
  if (self->PHASE.value == 0 && self->LAST_IN.value && !self->IN.value) {
    guarded_store(self->PHASE, iec_sint{1});
    guarded_store(self->OFF_START, self->NOW.value);
  } else if (self->IN.value) {
    guarded_store(self->ET, iec_time{0, 0});
    guarded_store(self->PHASE, iec_sint{0});
  } else if (self->PHASE.value == 1) {
    iec_time end = time_add(self->OFF_START.value, self->PT.value);
    if (LE_TIME(1, nullptr, 2, end, self->NOW.value)) {
      guarded_store(self->PHASE, iec_sint{2});
      guarded_store(self->ET, self->PT.value);
    } else {
      guarded_store(self->ET, time_sub(self->NOW.value, self->OFF_START.value));
    }
  }
  guarded_store(self->Q, iec_bool(self->IN.value || self->PHASE.value == 1));
  guarded_store(self->LAST_IN, self->IN.value);
}
