#include "logger_block.h"

#include "plc_log.h"

void LOGGER_init__(LOGGER* instance, iec_bool retain) {
  init_cell(instance->EN, iec_bool{1}, retain);
  init_cell(instance->ENO, iec_bool{1}, retain);
  init_cell(instance->TRIGGER, iec_bool{0}, retain);
  init_cell(instance->TEXT, iec_string{}, retain);
  init_cell(instance->SEVERITY, LOGLEVEL__INFO, retain);
  init_cell(instance->TRIGGER_MEM, iec_bool{0}, retain);
}

void LOGGER_body__(LOGGER* self) {
  if (!block_enabled(self->EN, self->ENO)) return;
  if (self->TRIGGER.value && !self->TRIGGER_MEM.value) {
    const iec_string& text = self->TEXT.value;
    LogMessage(static_cast<uint8_t>(self->SEVERITY.value), text.body, string_length(text));
  }
  // Stored after the test. A disabled block skips this, so a rise meanwhile is still logged once
  // enabled if TRIGGER stays TRUE.
  guarded_store(self->TRIGGER_MEM, self->TRIGGER.value);
}
