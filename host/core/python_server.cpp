#include "python_server.h"

#include <iterator>
#include <map>
#include <string_view>
#include <utility>

#include "host_error.h"

namespace {

// Without Python: every script is answered with an error text, and an
// init file is refused.
class no_python : public python_evaluator {
 public:
  explicit no_python(std::string missing) : missing_(std::move(missing)) {}
  std::string evaluate(const std::string&) override { return "RuntimeError: this host has no Python"; }
  void run_file(const std::string&) override {
    throw setting_error("python_init", "", "no Python found: " + missing_, 1);
  }

 private:
  std::string missing_;
};

}  // namespace

void python_server::start(const std::string& init_file, const std::function<bool()>& stop_requested) {
  missing_ = engine_ ? engine_->missing() : "this host has none";
  std::promise<void> ready;
  std::future<void> started = ready.get_future();
  std::promise<void> finished;
  finished_ = finished.get_future();
  thread_ =
      std::thread(&python_server::run, this, std::move(ready), serving_.get_future(), std::move(finished), init_file);
  bool stopped = false;
  while (started.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout)
    if (!stopped && stop_requested && stop_requested()) {
      stopped = true;
      interrupt();
    }
  try {
    started.get();
  } catch (...) {
    end_thread();
    if (stopped) throw host_error("stopped before the PLC started");
    throw;
  }
  if (stopped || (stop_requested && stop_requested())) {
    join();
    throw host_error("stopped before the PLC started");
  }
}

void python_server::serve() { release(true); }

void python_server::release(bool serving) {
  std::call_once(released_, [&] { serving_.set_value(serving); });
}

void python_server::join() {
  if (!thread_.joinable()) return;
  release(false);
  interrupt();
  end_thread();
}

void python_server::end_thread() {
  if (finished_.wait_for(stop_bound) == std::future_status::timeout) {
    thread_.detach();
    left_running_ = true;
    return;
  }
  thread_.join();
}

// `finished` is the thread's own (its shared state outlives the server),
// so a thread that join left running touches nothing of the server once
// it has left serve_requests.
void python_server::run(std::promise<void> ready, std::future<bool> serving, std::promise<void> finished,
                        const std::string& init_file) {
  std::unique_ptr<python_evaluator> evaluator;
  try {
    evaluator = make_evaluator();
    if (!init_file.empty()) evaluator->run_file(init_file);
  } catch (...) {
    // Told before the interpreter's end, which waits for the Python threads
    // the file started.
    ready.set_exception(std::current_exception());
    evaluator.reset();
    finished.set_value();
    return;
  }
  ready.set_value();
  if (serving.get()) serve_requests(*evaluator);
  evaluator.reset();  // the interpreter's end: it waits for Python's non-daemon threads
  finished.set_value();
}

void python_server::serve_requests(python_evaluator& evaluator) {
  std::string answer;
  bool answering = false;
  for (;;) {
    void* block = nullptr;
    // The library's request table is ordered by its Python lock (PY1-PY9 in
    // runtime/py_ext.cpp): our last answer is stored under it (PY4), and
    // the script is the hand-out copy made under it, ours until the next
    // call (PY6). Null: the bridge is stopping (PY7, PY9) or a wait failed.
    char* script = api_.python_iterator(answering ? answer.c_str() : nullptr, &block);
    if (!script) break;
    answer = evaluator.evaluate(script);
    answering = true;
    answered_.fetch_add(1, std::memory_order_relaxed);  // a count to show; it orders nothing
  }
}

std::unique_ptr<python_evaluator> python_server::make_evaluator() {
  if (missing_.empty()) return engine_->make_evaluator();
  return std::make_unique<no_python>(missing_);
}

void python_server::interrupt() {
  if (missing_.empty()) engine_->interrupt();
}

bool has_python_blocks(const variable_table& variables) {
  static constexpr std::pair<std::string_view, iec_type> outputs[] = {
      {"TRIGGER", iec_type::BOOL}, {"DONE", iec_type::BOOL}, {"ANSWER", iec_type::STRING}};
  std::map<std::string_view, unsigned> found;  // an instance's path: a bit for each of its outputs
  for (const plc_variable& row : variables.rows()) {
    std::string_view path = row.path;
    size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) continue;
    for (unsigned i = 0; i < std::size(outputs); ++i)
      if (path.substr(dot + 1) == outputs[i].first && row.type == outputs[i].second &&
          (found[path.substr(0, dot)] |= 1u << i) == (1u << std::size(outputs)) - 1)
        return true;
  }
  return false;
}
