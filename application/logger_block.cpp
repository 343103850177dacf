#include "logger_block.h"

#include <algorithm>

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
  if (!self->EN.value) {
    guarded_store(self->ENO, iec_bool{0});
    return;
  }
  guarded_store(self->ENO, iec_bool{1});
  if (self->TRIGGER.value && !self->TRIGGER_MEM.value) {
    // A forced TEXT may carry any length byte; never read past the body.
    const iec_string& text = self->TEXT.value;
    uint32_t length = std::min<uint32_t>(text.len, sizeof(text.body));
    LogMessage(static_cast<uint8_t>(self->SEVERITY.value), text.body, length);
  }
  guarded_store(self->TRIGGER_MEM, self->TRIGGER.value);
}
