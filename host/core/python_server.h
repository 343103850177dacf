// The host thread that serves the PLC's Python requests: PythonIterator in a
// loop, each script answered by the engine's evaluator, until the PLC stops.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "plc_library.h"
#include "python_engine.h"
#include "variable_table.h"

class python_server {
 public:
  // `engine` null or missing its interpreter: every script is answered with
  // an error.
  python_server(const plc_exports& api, python_engine* engine) : api_(api), engine_(engine) {}
  ~python_server() { join(); }

  // Finds the engine's interpreter, then starts the thread, which prepares
  // the evaluator (running the init file) and then waits for serve. Throws
  // host_error when that fails, or when `stop_requested` (polled meanwhile,
  // if given) turned true: the init file is then interrupted, and the thread
  // waited for as join does. The PLC need not run yet, so that a failing
  // init file starts nothing.
  void start(const std::string& init_file, const std::function<bool()>& stop_requested = {});
  // The PLC runs: the thread begins answering its requests.
  void serve();
  // The PLC is stopping, or was never started: interrupts a running script
  // and waits, at most stop_bound once the thread was started. Python code
  // can outlast that (a non-daemon thread the interpreter's end waits for, a
  // script that swallows the interrupt): the thread is then left running,
  // and the process must end without unloading the library (left_running).
  void join();
  bool left_running() const { return left_running_; }
  // After start: why there is no Python, empty when there is one.
  const std::string& missing() const { return missing_; }
  uint64_t answered() const { return answered_.load(std::memory_order_relaxed); }

  static constexpr std::chrono::seconds stop_bound{2};

 private:
  void run(std::promise<void> ready, std::future<bool> serving, std::promise<void> finished,
           const std::string& init_file);
  void serve_requests(python_evaluator& evaluator);
  void release(bool serving);
  std::unique_ptr<python_evaluator> make_evaluator();
  // Waits for the thread at most stop_bound, else leaves it running.
  void end_thread();
  void interrupt();

  const plc_exports& api_;
  python_engine* const engine_;
  std::string missing_;
  std::thread thread_;
  std::promise<bool> serving_;  // set once: true by serve, false by a join before it
  std::future<void> finished_;  // ready once the thread has nothing left to do
  bool left_running_ = false;
  std::once_flag released_;
  std::atomic<uint64_t> answered_{0};
};

// Whether the application has Python blocks, as its listing shows them: an
// instance with the outputs every one of them has (TRIGGER and DONE BOOLs,
// an ANSWER STRING).
bool has_python_blocks(const variable_table& variables);
