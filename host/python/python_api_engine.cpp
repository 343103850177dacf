#include "python_api_engine.h"

#include <fstream>
#include <optional>
#include <sstream>

#include "host_error.h"

namespace {

// str(object) in UTF-8; nullopt, with the exception pending, when that fails.
std::optional<std::string> str_of(const python_api& py, py_object* object) {
  py_object* text = py.PyObject_Str(object);
  if (!text) return std::nullopt;
  py_object* bytes = py.PyUnicode_AsUTF8String(text);
  py.Py_DecRef(text);
  if (!bytes) return std::nullopt;
  std::optional<std::string> utf8;
  if (const char* chars = py.PyBytes_AsString(bytes)) utf8 = chars;
  py.Py_DecRef(bytes);
  return utf8;
}

// "<type>: <message>" of the pending exception, which is cleared.
std::string take_exception_text(const python_api& py) {
  py_object *type = nullptr, *value = nullptr, *traceback = nullptr;
  py.PyErr_Fetch(&type, &value, &traceback);
  py.PyErr_NormalizeException(&type, &value, &traceback);
  std::string text = "Exception";
  if (py_object* name = type ? py.PyObject_GetAttrString(type, "__name__") : nullptr) {
    if (std::optional<std::string> n = str_of(py, name)) text = *n;
    py.Py_DecRef(name);
  }
  if (std::optional<std::string> message = value ? str_of(py, value) : std::nullopt; message && !message->empty())
    text += ": " + *message;
  py.PyErr_Clear();
  py.Py_DecRef(type);
  py.Py_DecRef(value);
  py.Py_DecRef(traceback);
  return text;
}

class api_evaluator : public python_evaluator {
 public:
  // Without signal handlers: Ctrl-C and SIGTERM stay the host's. A Python
  // that cannot start ends the process with its own message (the stable ABI
  // has no start that reports a failure).
  api_evaluator(python_api_engine& engine, const python_api& py) : engine_(engine), py_(py) {
    py_.Py_InitializeEx(0);
    namespace_ = py_.PyModule_GetDict(py_.PyImport_AddModule("__main__"));
    thread_ = python_thread_id();
  }

  // An interrupt that came as the last script ended is still pending: it
  // must not break into the interpreter's end (into its wait for Python's
  // threads, say), which the server bounds itself.
  ~api_evaluator() override {
    py_.PyThreadState_SetAsyncExc(thread_, nullptr);
    py_.Py_Finalize();
  }

  // An expression answers with its value; anything else runs as statements.
  std::string evaluate(const std::string& script) override {
    python_api_engine::running_scope scope(engine_, thread_);
    if (py_object* code = py_.Py_CompileString(script.c_str(), "<plc>", py_eval_input)) {
      py_object* value = py_.PyEval_EvalCode(code, namespace_, namespace_);
      py_.Py_DecRef(code);
      if (!value) return take_exception_text(py_);
      std::optional<std::string> answer = str_of(py_, value);
      py_.Py_DecRef(value);
      return answer ? *answer : take_exception_text(py_);
    }
    py_.PyErr_Clear();
    return run(script, "<plc>") ? "" : take_exception_text(py_);
  }

  void run_file(const std::string& path) override {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw setting_error("python_init", "", "cannot read " + path, 1);
    std::stringstream source;
    source << in.rdbuf();
    bool ran;
    {
      python_api_engine::running_scope scope(engine_, thread_);
      ran = run(source.str(), path);
    }
    if (!ran) throw setting_error("python_init", path, take_exception_text(py_), 1);
  }

 private:
  // The id PyThreadState_SetAsyncExc takes: threading.get_ident() of this
  // thread, which made the interpreter and runs every script.
  unsigned long python_thread_id() {
    py_object* code = py_.Py_CompileString("__import__('_thread').get_ident()", "<plc>", py_eval_input);
    py_object* id = code ? py_.PyEval_EvalCode(code, namespace_, namespace_) : nullptr;
    py_.Py_DecRef(code);
    unsigned long thread = id ? py_.PyLong_AsUnsignedLong(id) : 0;
    py_.Py_DecRef(id);
    py_.PyErr_Clear();
    return thread;
  }

  bool run(const std::string& source, const std::string& file_name) {
    py_object* code = py_.Py_CompileString(source.c_str(), file_name.c_str(), py_file_input);
    if (!code) return false;
    py_object* result = py_.PyEval_EvalCode(code, namespace_, namespace_);
    py_.Py_DecRef(code);
    py_.Py_DecRef(result);
    return result != nullptr;
  }

  python_api_engine& engine_;
  const python_api& py_;
  py_object* namespace_ = nullptr;  // borrowed: __main__'s dictionary
  unsigned long thread_ = 0;
};

}  // namespace

python_api_engine::running_scope::running_scope(python_api_engine& engine, unsigned long thread) : engine_(engine) {
  std::lock_guard lock(engine_.running_mu_);
  engine_.running_thread_ = thread;
}

python_api_engine::running_scope::~running_scope() {
  py_thread_state* state = engine_.py_.PyEval_SaveThread();
  {
    std::lock_guard lock(engine_.running_mu_);
    engine_.running_thread_ = 0;
  }
  engine_.py_.PyEval_RestoreThread(state);
}

std::unique_ptr<python_evaluator> python_api_engine::make_evaluator() {
  return std::make_unique<api_evaluator>(*this, py_);
}

// An exception raised in the running thread, not a pending call: those run
// only in the thread Python counts as its main one, which need not be ours.
void python_api_engine::interrupt() {
  std::lock_guard lock(running_mu_);
  if (!running_thread_) return;
  int gil = py_.PyGILState_Ensure();
  py_.PyThreadState_SetAsyncExc(running_thread_, *py_.PyExc_KeyboardInterrupt);
  py_.PyGILState_Release(gil);
}
