// The embedded CPython: one interpreter, its __main__ namespace shared by
// every script of the run.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "embedded_python.h"
#include "host_error.h"

namespace {

// "<type>: <message>" of the pending exception, which is cleared.
std::string take_exception_text() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string text = type ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "Exception";
  if (PyObject* message = value ? PyObject_Str(value) : nullptr) {
    const char* utf8 = PyUnicode_AsUTF8(message);
    if (utf8 && *utf8) text += std::string(": ") + utf8;
    Py_DECREF(message);
  }
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return text;
}

class cpython_engine : public python_engine {
 public:
  std::unique_ptr<python_evaluator> make_evaluator(const std::string& init_file) override;
  void interrupt() override;

  // While it lives, interrupt() raises in the calling thread.
  class running_scope {
   public:
    explicit running_scope(cpython_engine& engine) : engine_(engine) {
      std::lock_guard lock(engine_.running_mu_);
      engine_.running_thread_ = PyThread_get_thread_ident();
    }
    ~running_scope() {
      Py_BEGIN_ALLOW_THREADS {
        std::lock_guard lock(engine_.running_mu_);
        engine_.running_thread_ = 0;
      }
      Py_END_ALLOW_THREADS
    }

   private:
    cpython_engine& engine_;
  };

 private:
  // The thread running our Python code (the init file or a script), 0 when
  // none does: an interrupt that comes between scripts does nothing. The
  // mutex keeps the interpreter from being finalised under an interrupt,
  // which takes the GIL while holding it; so the running thread clears the
  // word only without the GIL.
  std::mutex running_mu_;
  unsigned long running_thread_ = 0;
};

class cpython_evaluator : public python_evaluator {
 public:
  cpython_evaluator(cpython_engine& engine, const std::string& init_file) : engine_(engine) {
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.install_signal_handlers = 0;  // Ctrl-C and SIGTERM stay the host's
    config.parse_argv = 0;
    PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status))
      throw host_error(std::string("cannot start Python: ") + (status.err_msg ? status.err_msg : "?"));
    namespace_ = PyModule_GetDict(PyImport_AddModule("__main__"));
    if (!init_file.empty()) run_init_file(init_file);
  }

  // An interrupt that came as the last script ended is still pending: it
  // must not break into the interpreter's end (into its wait for Python's
  // threads, say), which the server bounds itself.
  ~cpython_evaluator() override {
    PyThreadState_SetAsyncExc(PyThread_get_thread_ident(), nullptr);
    Py_FinalizeEx();
  }

  std::string evaluate(const std::string& script) override {
    cpython_engine::running_scope scope(engine_);
    // An expression answers with its value; anything else runs as statements.
    if (PyObject* code = Py_CompileString(script.c_str(), "<plc>", Py_eval_input)) {
      PyObject* value = PyEval_EvalCode(code, namespace_, namespace_);
      Py_DECREF(code);
      if (!value) return take_exception_text();
      PyObject* text = PyObject_Str(value);
      Py_DECREF(value);
      if (!text) return take_exception_text();
      const char* utf8 = PyUnicode_AsUTF8(text);
      std::string answer = utf8 ? utf8 : "";
      Py_DECREF(text);
      if (!utf8) return take_exception_text();
      return answer;
    }
    PyErr_Clear();
    return run(script, "<plc>") ? "" : take_exception_text();
  }

 private:
  bool run(const std::string& source, const std::string& file_name) {
    PyObject* code = Py_CompileString(source.c_str(), file_name.c_str(), Py_file_input);
    if (!code) return false;
    PyObject* result = PyEval_EvalCode(code, namespace_, namespace_);
    Py_DECREF(code);
    Py_XDECREF(result);
    return result != nullptr;
  }

  void run_init_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      Py_FinalizeEx();
      throw setting_error("python_init", "", "cannot read " + path, 1);
    }
    std::stringstream source;
    source << in.rdbuf();
    bool ran;
    {
      cpython_engine::running_scope scope(engine_);
      ran = run(source.str(), path);
    }
    if (!ran) {
      std::string error = take_exception_text();
      Py_FinalizeEx();
      throw setting_error("python_init", path, error, 1);
    }
  }

  cpython_engine& engine_;
  PyObject* namespace_ = nullptr;  // borrowed: __main__'s dictionary
};

std::unique_ptr<python_evaluator> cpython_engine::make_evaluator(const std::string& init_file) {
  return std::make_unique<cpython_evaluator>(*this, init_file);
}

// An exception raised in the running thread, not a pending call: those run
// only in the thread Python counts as its main one, which need not be ours.
void cpython_engine::interrupt() {
  std::lock_guard lock(running_mu_);
  if (!running_thread_) return;
  PyGILState_STATE gil = PyGILState_Ensure();
  PyThreadState_SetAsyncExc(running_thread_, PyExc_KeyboardInterrupt);
  PyGILState_Release(gil);
}

}  // namespace

// One interpreter per process, so one engine.
python_engine* embedded_python() {
  static cpython_engine engine;
  return &engine;
}
