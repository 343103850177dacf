// One host at a time in a state folder: two would both write the retain
// files, which would then hold the values of one, then of the other. The
// lock is the system's (host_os::lock_file), so it goes with the process
// however the process ends; the lock file holds the holder's PID, for the
// message of the one refused.
#pragma once

#include <string>

namespace host_os {
struct file_lock;
}

class state_lock {
 public:
  static constexpr const char* file_name = "plc-host.lock";

  // Takes the lock of `folder`, changing nothing else there. Throws
  // host_error naming the holder's PID when another process holds it. A
  // folder where the lock file cannot be made (one that is not writable, say)
  // is used unlocked, after a warning line on standard error.
  explicit state_lock(const std::string& folder);
  ~state_lock();
  state_lock(const state_lock&) = delete;
  state_lock& operator=(const state_lock&) = delete;

 private:
  host_os::file_lock* lock_ = nullptr;
};
