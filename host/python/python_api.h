// The CPython functions the evaluator calls, as a table of pointers: filled
// from the CPython that plc-host links (linked_python.cpp), or from a
// python3.dll loaded at run time (loaded_python.cpp). Every entry is part of
// CPython's stable ABI (Py_LIMITED_API) and exported by the python3.dll of
// 3.8 and later, so one build serves any of them; the declarations are the
// ABI's own, written out so that no Python headers are needed. The linked
// build takes each entry's address from the real headers, which checks
// every signature here.
#pragma once

// CPython's opaque object and thread state, named as its headers name them.
struct _object;
struct _ts;
using py_object = _object;
using py_thread_state = _ts;

// The start symbols of Py_CompileString.
constexpr int py_file_input = 257;
constexpr int py_eval_input = 258;

// The functions: F(name, result, (parameters)). Reference counts as the C
// API documents them; Py_DecRef takes null too.
#define PYTHON_API_FUNCTIONS(F)                                                                      \
  F(Py_InitializeEx, void, (int install_signal_handlers))                                            \
  F(Py_Finalize, void, ())                                                                           \
  F(PyImport_AddModule, py_object*, (const char* name))                                              \
  F(PyModule_GetDict, py_object*, (py_object * module))                                              \
  F(Py_CompileString, py_object*, (const char* source, const char* file_name, int start))            \
  F(PyEval_EvalCode, py_object*, (py_object * code, py_object * globals, py_object * locals))        \
  F(PyObject_Str, py_object*, (py_object * object))                                                  \
  F(PyObject_GetAttrString, py_object*, (py_object * object, const char* name))                      \
  F(PyUnicode_AsUTF8String, py_object*, (py_object * text))                                          \
  F(PyBytes_AsString, char*, (py_object * bytes))                                                    \
  F(PyLong_AsUnsignedLong, unsigned long, (py_object * number))                                      \
  F(Py_DecRef, void, (py_object * object))                                                           \
  F(PyErr_Fetch, void, (py_object * *type, py_object * *value, py_object * *traceback))              \
  F(PyErr_NormalizeException, void, (py_object * *type, py_object * *value, py_object * *traceback)) \
  F(PyErr_Clear, void, ())                                                                           \
  F(PyEval_SaveThread, py_thread_state*, ())                                                         \
  F(PyEval_RestoreThread, void, (py_thread_state * state))                                           \
  F(PyThreadState_SetAsyncExc, int, (unsigned long thread, py_object* exception))

struct python_api {
#define PYTHON_API_FIELD(name, result, parameters) result(*name) parameters;
  PYTHON_API_FUNCTIONS(PYTHON_API_FIELD)
#undef PYTHON_API_FIELD
  // PyGILState_Ensure and PyGILState_Release, whose PyGILState_STATE is an
  // enum of int size.
  int (*PyGILState_Ensure)();
  void (*PyGILState_Release)(int state);
  // The exported datum: the address of the exception type's pointer.
  py_object** PyExc_KeyboardInterrupt;
};
