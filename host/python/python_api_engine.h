// One CPython interpreter, driven through the stable-ABI table python_api:
// its __main__ namespace is shared by every script of the run. The same
// engine serves the linked CPython and a python3.dll loaded at run time.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "python_api.h"
#include "python_engine.h"

class python_api_engine : public python_engine {
 public:
  // `api` must outlive the engine.
  explicit python_api_engine(const python_api& api) : py_(api) {}

  std::unique_ptr<python_evaluator> make_evaluator() override;
  void interrupt() override;

  // While it lives, interrupt() raises in `thread` (Python's id of the
  // calling thread, which holds the GIL).
  class running_scope {
   public:
    running_scope(python_api_engine& engine, unsigned long thread);
    ~running_scope();
    running_scope(const running_scope&) = delete;
    running_scope& operator=(const running_scope&) = delete;

   private:
    python_api_engine& engine_;
  };

 private:
  const python_api& py_;
  // The thread running our Python code (the init file or a script), 0 when
  // none does: an interrupt that comes between scripts does nothing. The
  // mutex keeps the interpreter from being finalised under an interrupt,
  // which takes the GIL while holding it; so the running thread clears the
  // word only without the GIL.
  std::mutex running_mu_;
  unsigned long running_thread_ = 0;
};
