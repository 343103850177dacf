/*
 * Runs a small control program whose data changes on every cycle, so that a debugger has moving
 * values of many types to read. The static cells in v hold all the state; dbgvardsc publishes
 * their addresses by row, config_init__ wires the reference cells and initialises the blocks, and
 * config_run__ then derives new values from the tick. The initialisation has to come first,
 * because the reference rows have no target until it has run.
 */
#include "stress_app.h"

#include <cstring>
#include <string>

#include "iec_types.h"
#include "logger_block.h"
#include "plc_debugger.h"
#include "python_blocks.h"

uint64_t common_ticktime__ = 1000000;
uint32_t greatest_tick_count__ = 0;
std::atomic<uint32_t> stress_answers_taken{0};

namespace {

// The five *_target cells have no row of their own: a reader reaches them through the reference
// cells, which hold the address of a target's value.
struct {
  var_cell<int32_t> round;
  var_cell<iec_bool> b;
  var_cell<int8_t> si;
  var_cell<int16_t> i;
  var_cell<int32_t> di;
  var_cell<int64_t> li;
  var_cell<uint8_t> usi;
  var_cell<uint16_t> ui;
  var_cell<uint32_t> udi;
  var_cell<uint64_t> uli;
  var_cell<float> r;
  var_cell<double> lr;
  var_cell<iec_time> t;
  var_cell<uint8_t> by;
  var_cell<uint16_t> w;
  var_cell<uint32_t> dw;
  var_cell<uint64_t> lw;
  var_cell<iec_string> s;
  var_cell<iec_time> date, tod, dt;
  var_cell<uint32_t> kept;
  var_cell<int16_t> int_target;
  var_cell<iec_string> text_target;
  var_cell<uint16_t> word_target;
  var_cell<iec_time> time_target;
  var_cell<iec_string> out_text_target;
  ref_cell<int16_t> int_ref;
  ref_cell<iec_string> text_ref;
  ref_cell<uint16_t> word_out;
  ref_cell<iec_time> time_out;
  ref_cell<iec_string> text_out;
  LOGGER logger;
  PYTHON_EVAL eval;
  PYTHON_POLL poll;
  PYTHON_GEAR gear;
} v;

// The length is cut to a uint8_t and the copy is not checked against the body, so callers pass
// short texts only; a uint32_t tick has at most 10 digits.
iec_string text_of(const char* s) {
  iec_string out{};
  out.len = static_cast<uint8_t>(strlen(s));
  memcpy(out.body, s, out.len);
  return out;
}

template <typename T>
void bump(var_cell<T>& cell, uint32_t tick) {
  // Narrow types keep the low bits: tick 300 is stored as 44 in a uint8_t cell.
  guarded_store(cell, static_cast<T>(tick));
}
void bump(var_cell<iec_time>& cell, uint32_t tick) { guarded_store(cell, iec_time{static_cast<int32_t>(tick), 0}); }
void bump(var_cell<iec_string>& cell, uint32_t tick) { guarded_store(cell, text_of(std::to_string(tick).c_str())); }

}  // namespace

// A row's position is its index, so v.round must stay first to match STRESS_ROW_ROUND. The null
// row takes up index 27, which puts the logger's trigger at 28.
const debug_var_row dbgvardsc[] = {
    {&v.round, TYPE_CODE_DINT},
    {&v.b, TYPE_CODE_BOOL},
    {&v.si, TYPE_CODE_SINT},
    {&v.i, TYPE_CODE_INT},
    {&v.di, TYPE_CODE_DINT},
    {&v.li, TYPE_CODE_LINT},
    {&v.usi, TYPE_CODE_USINT},
    {&v.ui, TYPE_CODE_UINT},
    {&v.udi, TYPE_CODE_UDINT},
    {&v.uli, TYPE_CODE_ULINT},
    {&v.r, TYPE_CODE_REAL},
    {&v.lr, TYPE_CODE_LREAL},
    {&v.t, TYPE_CODE_TIME},
    {&v.by, TYPE_CODE_BYTE},
    {&v.w, TYPE_CODE_WORD},
    {&v.dw, TYPE_CODE_DWORD},
    {&v.lw, TYPE_CODE_LWORD},
    {&v.s, TYPE_CODE_STRING},
    {&v.date, TYPE_CODE_DATE},
    {&v.tod, TYPE_CODE_TOD},
    {&v.dt, TYPE_CODE_DT},
    {&v.kept, TYPE_CODE_UDINT},
    {&v.int_ref, TYPE_CODE_INT_REF},
    {&v.text_ref, TYPE_CODE_STRING_REF},
    {&v.word_out, TYPE_CODE_WORD_OUT_REF},
    {&v.time_out, TYPE_CODE_TIME_OUT_REF},
    {&v.text_out, TYPE_CODE_STRING_OUT_REF},
    {nullptr, TYPE_CODE_SKIP},
    {&v.logger.TRIGGER, TYPE_CODE_BOOL},
    {&v.eval.DONE, TYPE_CODE_BOOL},
    {&v.gear.ANSWER, TYPE_CODE_STRING},
};
const uint32_t dbgvardsc_count = sizeof dbgvardsc / sizeof dbgvardsc[0];

void config_init__(void) {
  init_cell(v.round, 0, 0);
  init_cell(v.kept, 0u, 1);
  init_cell(v.s, iec_string{}, 1);
  v.int_ref.value = &v.int_target.value;
  v.text_ref.value = &v.text_target.value;
  v.word_out.value = &v.word_target.value;
  v.time_out.value = &v.time_target.value;
  v.text_out.value = &v.out_text_target.value;
  LOGGER_init__(&v.logger, 0);
  PYTHON_EVAL_init__(&v.eval, 0);
  PYTHON_POLL_init__(&v.poll, 0);
  PYTHON_GEAR_init__(&v.gear, 0);
}

// v.round is left out on purpose, as a store here would compete with the round number forced by
// the host.
void config_run__(uint32_t tick) {
  bump(v.b, tick & 1);
  bump(v.si, tick), bump(v.i, tick), bump(v.di, tick), bump(v.li, tick);
  bump(v.usi, tick), bump(v.ui, tick), bump(v.udi, tick), bump(v.uli, tick);
  bump(v.r, tick), bump(v.lr, tick), bump(v.t, tick), bump(v.by, tick);
  bump(v.w, tick), bump(v.dw, tick), bump(v.lw, tick), bump(v.s, tick);
  bump(v.date, tick), bump(v.tod, tick), bump(v.dt, tick), bump(v.kept, tick);
  bump(v.int_target, tick), bump(v.text_target, tick), bump(v.word_target, tick);
  bump(v.time_target, tick), bump(v.out_text_target, tick);

  // Inputs are stored before the body call, so each block works on this cycle's values.
  guarded_store(v.logger.TRIGGER, static_cast<iec_bool>(tick & 1));
  guarded_store(v.logger.TEXT, text_of("cycle"));
  LOGGER_body__(&v.logger);

  // Low for ticks 0 to 7 and high for 8 to 15, which gives one rising edge in 16 cycles.
  guarded_store(v.eval.TRIGGER, static_cast<iec_bool>((tick / 8) & 1));
  guarded_store(v.eval.SCRIPT, text_of("eval"));
  PYTHON_EVAL_body__(&v.eval);
  if (v.eval.DONE.value) stress_answers_taken++;
  guarded_store(v.poll.TRIGGER, iec_bool{1});
  guarded_store(v.poll.SCRIPT, text_of("poll"));
  PYTHON_POLL_body__(&v.poll);
  guarded_store(v.gear.PERIOD, iec_uint{10});
  guarded_store(v.gear.TRIGGER, iec_bool{1});
  guarded_store(v.gear.SCRIPT, text_of("gear"));
  PYTHON_GEAR_body__(&v.gear);
}
