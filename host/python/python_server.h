// The host thread that serves the PLC's Python requests: PythonIterator in a
// loop, each script answered by the evaluator, until the PLC stops.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "plc_library.h"
#include "python_evaluator.h"

class python_server {
 public:
  explicit python_server(const plc_exports& api) : api_(api) {}
  ~python_server() { join(); }

  // Starts the thread, which first prepares the evaluator (running the init
  // file). Throws host_error when that fails; the PLC must be running.
  void start(const std::string& init_file);
  // The PLC must be stopping: interrupts a running script and waits.
  void join();
  uint64_t answered() const { return answered_.load(std::memory_order_relaxed); }

 private:
  void serve(std::promise<void> ready, std::string init_file);

  const plc_exports& api_;
  std::thread thread_;
  std::mutex evaluator_mu_;  // keeps the evaluator alive while join interrupts it
  python_evaluator* evaluator_ = nullptr;
  std::atomic<uint64_t> answered_{0};
};
