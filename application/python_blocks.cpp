// The Python evaluation blocks: init and body functions. Every store is
// guarded by the destination's force flag.
#include "python_blocks.h"

#include "standard_functions.h"

namespace {

constexpr iec_bool TRUE_ = 1;
constexpr iec_bool FALSE_ = 0;
constexpr iec_string EMPTY_STRING = {};

// Serves both PYTHON_EVAL and PYTHON_POLL, which use one record layout; a cell added to that
// record needs its init here.
void eval_record_init(PYTHON_EVAL* data, iec_bool retain) {
  init_cell(data->EN, TRUE_, retain);
  init_cell(data->ENO, TRUE_, retain);
  init_cell(data->TRIGGER, FALSE_, retain);
  init_cell(data->SCRIPT, EMPTY_STRING, retain);
  init_cell(data->DONE, FALSE_, retain);
  init_cell(data->ANSWER, EMPTY_STRING, retain);
  init_cell(data->REQ_STATE, REQ_IDLE, retain);
  init_cell(data->TRANSFER_BUF, EMPTY_STRING, retain);
  init_cell(data->PENDING_SCRIPT, EMPTY_STRING, retain);
  init_cell(data->TRIGGER_MEM, FALSE_, retain);
  init_cell(data->ARMED, FALSE_, retain);
}

}  // namespace

void PYTHON_EVAL_init__(PYTHON_EVAL* data__, iec_bool retain) { eval_record_init(data__, retain); }

void PYTHON_EVAL_body__(PYTHON_EVAL* data__) {
  // The first argument, 0 here and 1 in PYTHON_POLL, is all that separates the two bodies. While
  // disabled the bridge is not called, so this body leaves REQ_STATE and the outputs as they were.
  if (block_enabled(data__->EN, data__->ENO)) __PythonEvalFB(0, data__);
}

void PYTHON_POLL_init__(PYTHON_POLL* data__, iec_bool retain) { eval_record_init(data__, retain); }

void PYTHON_POLL_body__(PYTHON_POLL* data__) {
  if (block_enabled(data__->EN, data__->ENO)) __PythonEvalFB(1, data__);
}

void PYTHON_GEAR_init__(PYTHON_GEAR* data__, iec_bool retain) {
  init_cell(data__->EN, TRUE_, retain);
  init_cell(data__->ENO, TRUE_, retain);
  init_cell(data__->PERIOD, iec_uint{0}, retain);
  init_cell(data__->TRIGGER, FALSE_, retain);
  init_cell(data__->SCRIPT, EMPTY_STRING, retain);
  init_cell(data__->DONE, FALSE_, retain);
  init_cell(data__->ANSWER, EMPTY_STRING, retain);
  // The nested evaluator has its own EN and request state, so it needs its full init before the
  // gear's first execution.
  PYTHON_EVAL_init__(&data__->EVALUATOR, retain);
  init_cell(data__->CYCLE_COUNT, iec_uint{0}, retain);
  init_cell(data__->NEXT_COUNT, iec_uint{0}, retain);
  init_cell(data__->PERIOD_DONE, FALSE_, retain);
  init_cell(data__->COUNT_SEL, iec_uint{0}, retain);
  init_cell(data__->FIRE, FALSE_, retain);
}

// Counts enabled executions modulo PERIOD (modulo 65536 for PERIOD 0) and
// fires the evaluator on each period boundary while TRIGGER is TRUE. A
// function whose destination is forced is not called.
void PYTHON_GEAR_body__(PYTHON_GEAR* data__) {
  if (!block_enabled(data__->EN, data__->ENO)) return;
  // With PERIOD 3 and CYCLE_COUNT starting at 0, NEXT_COUNT runs 1, 2, 3; the third execution sets
  // PERIOD_DONE and CYCLE_COUNT returns to 0.
  if (!is_forced(data__->NEXT_COUNT))
    data__->NEXT_COUNT.value = ADD__UINT__UINT(TRUE_, nullptr, 2, data__->CYCLE_COUNT.value, 1u);
  // The test is equality: if PERIOD drops below the running count, the next boundary comes only
  // after the count wraps past 65535.
  if (!is_forced(data__->PERIOD_DONE))
    data__->PERIOD_DONE.value = EQ__BOOL__UINT(TRUE_, nullptr, 2, data__->PERIOD.value, data__->NEXT_COUNT.value);
  guarded_store(data__->COUNT_SEL, data__->PERIOD_DONE.value ? iec_uint{0} : data__->NEXT_COUNT.value);
  guarded_store(data__->CYCLE_COUNT, data__->COUNT_SEL.value);
  // TRIGGER is sampled only at the boundary, so a pulse between boundaries is not remembered. With
  // PERIOD 1 FIRE simply follows TRIGGER.
  if (!is_forced(data__->FIRE))
    data__->FIRE.value = AND__BOOL__BOOL(TRUE_, nullptr, 2, data__->PERIOD_DONE.value, data__->TRIGGER.value);
  guarded_store(data__->EVALUATOR.TRIGGER, data__->FIRE.value);
  guarded_store(data__->EVALUATOR.SCRIPT, data__->SCRIPT.value);
  // Runs on every enabled execution, not just at boundaries, so the evaluator also sees its
  // TRIGGER fall. Its inputs must be stored before this call and its outputs copied after it, or
  // each would lag one execution.
  PYTHON_EVAL_body__(&data__->EVALUATOR);
  guarded_store(data__->DONE, data__->EVALUATOR.DONE.value);
  guarded_store(data__->ANSWER, data__->EVALUATOR.ANSWER.value);
}
