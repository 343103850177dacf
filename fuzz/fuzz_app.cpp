/*
 * Supplies a small PLC application whose variables are listed, by address and type code, in the
 * table the debugger works on. The init function sets known values and aims each reference at a
 * target cell, so it must run before a reference is followed; the cycle function leaves the
 * variables alone. The retained values can be copied out as raw bytes, which lets a target compare
 * them with a file's data.
 */
#include "fuzz_app.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "iec_types.h"
#include "plc_debugger.h"

uint64_t common_ticktime__ = 1000000;
uint32_t greatest_tick_count__ = 0;

namespace {

struct {
  var_cell<iec_bool> kept_flag;
  var_cell<int32_t> kept_count;
  var_cell<iec_string> kept_text;
  var_cell<double> kept_level;
  var_cell<float> r;
  var_cell<int8_t> si;
  var_cell<int16_t> i;
  var_cell<int64_t> li;
  var_cell<uint16_t> w;
  var_cell<uint64_t> lw;
  var_cell<iec_time> t;
  var_cell<iec_string> s;
  var_cell<int16_t> int_target;
  var_cell<iec_string> text_target;
  var_cell<iec_time> time_target;
  ref_cell<int16_t> int_ref;
  ref_cell<iec_string> text_ref;
  ref_cell<iec_time> time_out;
  ref_cell<iec_string> text_out;
} v;

// Takes the whole object, so a STRING adds its length byte and all 126 characters, used or not.
// The four retained rows give 1 + 4 + 127 + 8 = 140 bytes.
template <typename T>
void copy_out(std::vector<uint8_t>& out, const T& value) {
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof value);
}

}  // namespace

// A row's position is its index, and skipped rows count too: kept_level is row 4, not 3.
const debug_var_row dbgvardsc[] = {
    {&v.kept_flag, TYPE_CODE_BOOL},
    {&v.kept_count, TYPE_CODE_DINT},
    {&v.kept_text, TYPE_CODE_STRING},
    {nullptr, TYPE_CODE_SKIP},
    {&v.kept_level, TYPE_CODE_LREAL},
    {&v.r, TYPE_CODE_REAL},
    {&v.si, TYPE_CODE_SINT},
    {&v.i, TYPE_CODE_INT},
    {&v.li, TYPE_CODE_LINT},
    {&v.w, TYPE_CODE_WORD},
    {&v.lw, TYPE_CODE_LWORD},
    {&v.t, TYPE_CODE_TIME},
    {&v.s, TYPE_CODE_STRING},
    {&v.int_ref, TYPE_CODE_INT_REF},
    {&v.text_ref, TYPE_CODE_STRING_REF},
    {&v.time_out, TYPE_CODE_TIME_OUT_REF},
    {&v.text_out, TYPE_CODE_STRING_OUT_REF},
    {nullptr, TYPE_CODE_SKIP + 1},
};
const uint32_t dbgvardsc_count = sizeof dbgvardsc / sizeof dbgvardsc[0];

void config_init__(void) {
  // Zeroed, because copy_out also reads the characters past the fifth.
  iec_string text{};
  text.len = 5;
  memcpy(text.body, "first", 5);
  init_cell(v.kept_flag, iec_bool{1}, 1);
  init_cell(v.kept_count, int32_t{0x01020304}, 1);
  init_cell(v.kept_text, text, 1);
  init_cell(v.kept_level, 2.5, 1);
  v.int_ref.value = &v.int_target.value;
  v.text_ref.value = &v.text_target.value;
  v.time_out.value = &v.time_target.value;
  v.text_out.value = &v.text_target.value;
}

void config_run__(uint32_t tick) {}

// The order must follow the retained rows in dbgvardsc.
std::vector<uint8_t> fuzz_app_retained(void) {
  std::vector<uint8_t> out;
  copy_out(out, v.kept_flag.value);
  copy_out(out, v.kept_count.value);
  copy_out(out, v.kept_text.value);
  copy_out(out, v.kept_level.value);
  return out;
}

namespace {
// mkdtemp replaces the X's in place, so this must be a writable array; remove_scratch reads the
// final path from it.
char scratch[] = "/tmp/plc_fuzz_XXXXXX";
void remove_scratch(void) {
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
}
}  // namespace

// Every target works in a fresh scratch folder, where the retain files go;
// it is removed at exit.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!mkdtemp(scratch) || chdir(scratch) != 0) abort();
  atexit(remove_scratch);
  return 0;
}
