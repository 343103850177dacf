/*
 * Runs the bridge loop on its own thread: each script from PythonIterator is recorded, passes the
 * gate and is answered, and the answer travels back with the next iterator call. Test threads
 * steer the gate and await progress through one mutex and condition variable.
 */
#include "python_host.h"

#include "py_ext.h"

void PythonHost::hold() {
  std::lock_guard<std::mutex> lock(mu_);
  gate_open_ = false;
  passes_ = 0;
}

void PythonHost::pass(int scripts) {
  std::lock_guard<std::mutex> lock(mu_);
  passes_ += scripts;
  parked_ = false;
  cv_.notify_all();
}

void PythonHost::open() {
  std::lock_guard<std::mutex> lock(mu_);
  gate_open_ = true;
  parked_ = false;
  cv_.notify_all();
}

// parked_ is cleared by whoever lets the script through, so that a test
// waiting for the host to come to rest never mistakes a released host for a
// parked one.
void PythonHost::wait_gate() {
  std::unique_lock<std::mutex> lock(mu_);
  if (gate_open_) return;
  if (passes_ == 0) {
    parked_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return gate_open_ || passes_ > 0; });
  }
  // An open gate uses up no passes; after hold() and pass(2), two scripts go through and the third
  // parks.
  if (!gate_open_) --passes_;
}

void PythonHost::serve() {
  std::optional<std::string> answer;
  for (;;) {
    void* block = nullptr;
    char* text = PythonIterator(answer ? answer->c_str() : nullptr, &block);
    if (!text) break;
    std::string script(text);
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back({script, block});
      cv_.notify_all();
    }
    wait_gate();
    answer = answer_(script);
  }
  ended_ = true;
  // Notifying under the mutex keeps wait_ended from missing the wakeup between testing ended_ and
  // going to sleep.
  std::lock_guard<std::mutex> lock(mu_);
  cv_.notify_all();
}

bool PythonHost::wait_requests(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

bool PythonHost::wait_ended(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return ended_.load(); });
}

std::vector<HandedOut> PythonHost::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}
