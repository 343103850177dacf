// A host thread that serves the Python bridge the way a real host does:
// PythonIterator in a loop, each script answered by a function, until the
// iterator returns null. A gate can hold scripts "under evaluation".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct HandedOut {
  std::string script;
  void* block;
};

class PythonHost {
 public:
  // nullopt answers with a null text.
  using Answer = std::function<std::optional<std::string>(const std::string& script)>;
  static std::optional<std::string> echo(const std::string& script) { return "re:" + script; }

  explicit PythonHost(Answer answer = echo) : answer_(std::move(answer)) {}
  ~PythonHost() { join(); }

  void start() {
    thread_ = std::thread([this] { serve(); });
  }
  // The bridge must be stopping (or the iterator failing) for this to return.
  void join() {
    open();
    if (thread_.joinable()) thread_.join();
  }

  // Gate: while held, each script waits before it is answered, until a pass
  // lets one through or open() lets all through.
  void hold();
  void pass(int scripts = 1);
  void open();
  bool parked() const { return parked_.load(); }

  bool wait_requests(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool wait_ended(std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::vector<HandedOut> requests() const;
  bool ended() const { return ended_.load(); }

 private:
  void serve();
  void wait_gate();

  Answer answer_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<HandedOut> requests_;
  bool gate_open_ = true;
  int passes_ = 0;
  std::atomic<bool> parked_{false};
  std::atomic<bool> ended_{false};
};
