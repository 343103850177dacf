// The CPython plc-host links (Linux): the table filled from its headers,
// restricted to the stable ABI of 3.8, so that the compiler checks each
// declaration in python_api.h against CPython's own.
#define Py_LIMITED_API 0x03080000
#include <Python.h>

#include "host_error.h"
#include "host_python.h"
#include "python_api_engine.h"

namespace {

static_assert(py_file_input == Py_file_input && py_eval_input == Py_eval_input);

int gil_ensure() { return static_cast<int>(PyGILState_Ensure()); }
void gil_release(int state) { PyGILState_Release(static_cast<PyGILState_STATE>(state)); }

#define PYTHON_API_LINKED(name, result, parameters) &::name,
const python_api linked_api = {PYTHON_API_FUNCTIONS(PYTHON_API_LINKED) gil_ensure, gil_release,
                               &PyExc_KeyboardInterrupt};
#undef PYTHON_API_LINKED

}  // namespace

python_engine* host_python(const std::string& dll) {
  if (!dll.empty())
    throw setting_error("python_dll", dll, "this plc-host has CPython built in; the option is for the Windows host");
  static python_api_engine engine(linked_api);  // one interpreter per process
  return &engine;
}
