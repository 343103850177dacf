// Python bridge (placeholder hooks until the iterator lands).
#include "py_ext.h"

#include <atomic>

#include "plc_main.h"

static std::atomic<uint32_t> PythonState{0};

int32_t __init_py_ext(int argc, char** argv) {
  PythonState.store(0);
  return 0;
}
void __retrieve_py_ext(void) { PythonState.store(TryLockPython() ? 1u : 0u); }
void __publish_py_ext(void) {
  uint32_t state = PythonState.load();
  if (!(state & 1u)) return;
  if (state & 2u) UnBlockPythonCommands();
  UnLockPython();
}
void __cleanup_py_ext(void) {
  PythonState.store(4u);
  UnBlockPythonCommands();
}
char* PythonIterator(const char* answer_text, void** block_out) { return nullptr; }
