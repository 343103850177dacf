// Bodies store RESULT first and copy it into OUT, so a forced RESULT reaches
// OUT at every execution. WORD comparisons are unsigned 16-bit; BOOL inputs
// are TRUE when non-zero, and two BOOLs match when their stored values agree.
#include "conversion_blocks.h"

// The macro expands to one init call per variable in declaration order, LIMIT and the two output
// values included, so the body gives meaningful results only after init. It uses the names
// `instance` and `retain` directly, so renaming either parameter breaks the expansion.
void W_TO_B_ON_init__(W_TO_B_ON* instance, iec_bool retain) { POU_INIT_VARIABLES(W_TO_B_ON) }

void W_TO_B_ON_body__(W_TO_B_ON* self) {
  if (!block_enabled(self->EN, self->ENO)) return;
  // Strictly above: with LIMIT 10, an IN of 11 selects HIGH_VALUE and 10 selects LOW_VALUE.
  guarded_store(self->RESULT, self->IN.value > self->LIMIT.value ? self->HIGH_VALUE.value : self->LOW_VALUE.value);
  guarded_store(self->OUT, self->RESULT.value);
}

void W_TO_B_OFF_init__(W_TO_B_OFF* instance, iec_bool retain) { POU_INIT_VARIABLES(W_TO_B_OFF) }

void W_TO_B_OFF_body__(W_TO_B_OFF* self) {
  if (!block_enabled(self->EN, self->ENO)) return;
  // Strictly below, so this is not the inverse of W_TO_B_ON: with LIMIT 10 in both blocks, an IN
  // of 10 selects LOW_VALUE in each.
  guarded_store(self->RESULT, self->IN.value < self->LIMIT.value ? self->HIGH_VALUE.value : self->LOW_VALUE.value);
  guarded_store(self->OUT, self->RESULT.value);
}

void B_TO_W_ON_init__(B_TO_W_ON* instance, iec_bool retain) { POU_INIT_VARIABLES(B_TO_W_ON) }

void B_TO_W_ON_body__(B_TO_W_ON* self) {
  if (!block_enabled(self->EN, self->ENO)) return;
  guarded_store(self->RESULT, self->IN.value ? self->HIGH_WORD.value : self->LOW_WORD.value);
  guarded_store(self->OUT, self->RESULT.value);
}

void B_TO_W_ON_OFF_init__(B_TO_W_ON_OFF* instance, iec_bool retain) { POU_INIT_VARIABLES(B_TO_W_ON_OFF) }

void B_TO_W_ON_OFF_body__(B_TO_W_ON_OFF* self) {
  // While disabled, both outputs keep their last values, so a caller that feeds FLIP_OUT back sees
  // no flip.
  if (!block_enabled(self->EN, self->ENO)) return;
  guarded_store(self->RESULT, self->IN.value ? self->HIGH_WORD.value : self->LOW_WORD.value);
  guarded_store(self->OUT, self->RESULT.value);
  // The values are swapped here to negate FLIP_IN, independently of IN. A caller that copies
  // FLIP_OUT back into FLIP_IN gets an alternation, one flip per enabled execution.
  guarded_store(self->FLIP_RESULT, self->FLIP_IN.value ? self->LOW_VALUE.value : self->HIGH_VALUE.value);
  guarded_store(self->FLIP_OUT, self->FLIP_RESULT.value);
}

void AND_VAR_T_init__(AND_VAR_T* instance, iec_bool retain) { POU_INIT_VARIABLES(AND_VAR_T) }

void AND_VAR_T_body__(AND_VAR_T* self) {
  if (!block_enabled(self->EN, self->ENO)) return;
  bool match = self->IN1.value == self->IN1_MATCH.value && self->IN2.value == self->IN1_MATCH.value;
  guarded_store(self->RESULT, match ? self->HIGH_VALUE.value : self->LOW_VALUE.value);
  guarded_store(self->OUT, self->RESULT.value);
}

void AND_VAR_F_init__(AND_VAR_F* instance, iec_bool retain) { POU_INIT_VARIABLES(AND_VAR_F) }

void AND_VAR_F_body__(AND_VAR_F* self) {
  if (!block_enabled(self->EN, self->ENO)) return;
  // Each input has its own pattern, so FALSE can be the wanted value: with patterns 1 and 0, only
  // IN1 = 1 with IN2 = 0 matches.
  bool match = self->IN1.value == self->IN1_MATCH.value && self->IN2.value == self->IN2_MATCH.value;
  guarded_store(self->RESULT, match ? self->HIGH_VALUE.value : self->LOW_VALUE.value);
  guarded_store(self->OUT, self->RESULT.value);
}
