// The program PLC_QUELVARINTO and resource RES0. The program sequences
// OUT_T, OUT_GAP and OUT_F (each 0 or 16#FFFF): a 3 s phase on OUT_T or
// OUT_F, picked by SELECT when the previous gap ends, then a 1 s gap on
// OUT_GAP. SELECT flips at the end of every cycle.
#include "Res0.h"

#include "conversion_blocks.h"
#include "standard_blocks.h"
#include "standard_functions.h"

PLC_QUELVARINTO RES0__INSTANCE0;
uint8_t TASK0;

void PLC_QUELVARINTO_init__(PLC_QUELVARINTO* instance, iec_bool retain) { POU_INIT_VARIABLES(PLC_QUELVARINTO) }

// Every store is guarded, the caller's stores into block inputs and copies of
// block outputs included; no EN is ever stored.
void PLC_QUELVARINTO_body__(PLC_QUELVARINTO* self) {
  constexpr iec_time hold_time{3, 0};
  constexpr iec_time gap_time{1, 0};

  guarded_store(self->W_TO_B_ON0.IN, self->OUT_GAP.value);
  W_TO_B_ON_body__(&self->W_TO_B_ON0);
  guarded_store(self->F_TRIG0.CLK, self->W_TO_B_ON0.OUT.value);
  F_TRIG_body__(&self->F_TRIG0);
  guarded_store(self->AND_VAR_T0.IN1, self->F_TRIG0.Q.value);
  guarded_store(self->AND_VAR_T0.IN2, self->SELECT.value);
  AND_VAR_T_body__(&self->AND_VAR_T0);
  guarded_store(self->TOF0.IN, self->AND_VAR_T0.OUT.value);
  guarded_store(self->TOF0.PT, hold_time);
  TOF_body__(&self->TOF0);
  guarded_store(self->B_TO_W_ON0.IN, self->TOF0.Q.value);
  B_TO_W_ON_body__(&self->B_TO_W_ON0);
  guarded_store(self->OUT_T, self->B_TO_W_ON0.OUT.value);

  guarded_store(self->W_TO_B_ON2.IN, self->OUT_GAP.value);
  W_TO_B_ON_body__(&self->W_TO_B_ON2);
  guarded_store(self->F_TRIG2.CLK, self->W_TO_B_ON2.OUT.value);
  F_TRIG_body__(&self->F_TRIG2);
  guarded_store(self->AND_VAR_F0.IN1, self->F_TRIG2.Q.value);
  guarded_store(self->AND_VAR_F0.IN2, self->SELECT.value);
  AND_VAR_F_body__(&self->AND_VAR_F0);
  guarded_store(self->TOF2.IN, self->AND_VAR_F0.OUT.value);
  guarded_store(self->TOF2.PT, hold_time);
  TOF_body__(&self->TOF2);
  guarded_store(self->B_TO_W_ON1.IN, self->TOF2.Q.value);
  B_TO_W_ON_body__(&self->B_TO_W_ON1);
  guarded_store(self->OUT_F, self->B_TO_W_ON1.OUT.value);

  guarded_store(self->W_TO_B_ON1.IN, self->OUT_F.value);
  W_TO_B_ON_body__(&self->W_TO_B_ON1);
  guarded_store(self->W_TO_B_ON3.IN, self->OUT_T.value);
  W_TO_B_ON_body__(&self->W_TO_B_ON3);
  // A forced temporary keeps its value and the function is not called.
  if (!is_forced(self->OR_OUT))
    self->OR_OUT.value =
        OR__BOOL__BOOL(1, nullptr, 2, uint32_t{self->W_TO_B_ON1.OUT.value}, uint32_t{self->W_TO_B_ON3.OUT.value});
  guarded_store(self->F_TRIG1.CLK, self->OR_OUT.value);
  F_TRIG_body__(&self->F_TRIG1);
  guarded_store(self->TOF1.IN, self->F_TRIG1.Q.value);
  guarded_store(self->TOF1.PT, gap_time);
  TOF_body__(&self->TOF1);
  guarded_store(self->B_TO_W_ON_OFF0.IN, self->TOF1.Q.value);
  guarded_store(self->B_TO_W_ON_OFF0.FLIP_IN, self->SELECT.value);
  B_TO_W_ON_OFF_body__(&self->B_TO_W_ON_OFF0);
  guarded_store(self->OUT_GAP, self->B_TO_W_ON_OFF0.OUT.value);
  guarded_store(self->SELECT, self->B_TO_W_ON_OFF0.FLIP_OUT.value);
}

void RES0_init__(void) {
  TASK0 = 0;
  PLC_QUELVARINTO_init__(&RES0__INSTANCE0, 0);
}

// TASK0 is due at every tick.
void RES0_run__(uint32_t tick) {
  TASK0 = 1;
  PLC_QUELVARINTO_body__(&RES0__INSTANCE0);
}
