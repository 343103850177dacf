// The CPython plc-host loads at run time (Windows): the table filled by name
// from the python3.dll of an installed CPython, which stays loaded to the
// process's end (an interpreter cannot be unloaded safely).
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "host_error.h"
#include "host_os.h"
#include "host_python.h"
#include "python_api_engine.h"

namespace {

constexpr const char* default_dll = "python3.dll";

class loaded_python : public python_engine {
 public:
  // `dll` empty: python3.dll, found the way Windows finds DLLs.
  explicit loaded_python(std::string dll) : dll_(std::move(dll)) {}

  // The core asks first, on the thread that then starts the evaluator's,
  // before any interrupt can come: so engine_ is set before it is read.
  std::string missing() override {
    if (!tried_) {
      tried_ = true;
      std::string problem = load();
      if (!problem.empty() && !dll_.empty()) throw setting_error("python_dll", dll_, problem);
      if (!problem.empty()) missing_ = std::string(default_dll) + ": " + problem;
    }
    return missing_;
  }

  std::unique_ptr<python_evaluator> make_evaluator() override { return engine_->make_evaluator(); }

  void interrupt() override {
    if (engine_) engine_->interrupt();
  }

 private:
  // Empty when every function is there, else why not.
  std::string load() {
    std::string error;
    host_os::library_handle* library = host_os::load_library(dll_.empty() ? default_dll : dll_, error);
    if (!library) return error;
    std::string absent;
    auto resolve = [&](const char* name, auto& entry) {
      void* address = host_os::find_symbol(library, name);
      if (!address && absent.empty()) absent = name;
      entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(address);
    };
#define PYTHON_API_LOADED(name, result, parameters) resolve(#name, api_.name);
    PYTHON_API_FUNCTIONS(PYTHON_API_LOADED)
#undef PYTHON_API_LOADED
    resolve("PyGILState_Ensure", api_.PyGILState_Ensure);
    resolve("PyGILState_Release", api_.PyGILState_Release);
    resolve("PyExc_KeyboardInterrupt", api_.PyExc_KeyboardInterrupt);
    if (!absent.empty()) {
      host_os::unload_library(library);
      return "not a CPython 3.8 or later: it does not export " + absent;
    }
    engine_.emplace(api_);
    return {};
  }

  const std::string dll_;
  bool tried_ = false;
  std::string missing_;
  python_api api_{};
  std::optional<python_api_engine> engine_;
};

}  // namespace

python_engine* host_python(const std::string& dll) {
  static std::map<std::string, std::unique_ptr<loaded_python>> engines;            // filled while parsing the options
  std::string file = dll.empty() ? dll : std::filesystem::absolute(dll).string();  // the start changes folders
  std::unique_ptr<loaded_python>& engine = engines[file];
  if (!engine) engine = std::make_unique<loaded_python>(file);
  return engine.get();
}
