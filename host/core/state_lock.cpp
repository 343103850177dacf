#include "state_lock.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host_error.h"
#include "host_os.h"

namespace {

// The holder writes its PID just after it takes the lock.
constexpr auto pid_wait = std::chrono::milliseconds(500);

// The PID in the lock file: one line of digits, whole once its newline is
// there. Empty when none comes within pid_wait.
std::string holder_pid(const std::string& path) {
  for (auto end = std::chrono::steady_clock::now() + pid_wait;;) {
    std::ifstream in(path);
    std::string line;
    bool whole = std::getline(in, line) && !in.eof();
    if (whole && !line.empty() &&
        std::all_of(line.begin(), line.end(), [](unsigned char c) { return std::isdigit(c); }))
      return line;
    if (std::chrono::steady_clock::now() > end) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

state_lock::state_lock(const std::string& folder) {
  std::string path = (std::filesystem::path(folder) / file_name).string();
  std::string error;
  switch (host_os::lock_file(path, lock_, error)) {
    case host_os::lock_result::taken:  // should the PID not be written, the one refused names none
      host_os::rewrite_locked_file(lock_, std::to_string(host_os::process_id()) + "\n");
      return;
    case host_os::lock_result::held_elsewhere: {
      std::string pid = holder_pid(path);
      throw host_error(fmt::format("the state folder {} is in use by another plc-host{}", folder,
                                   pid.empty() ? "" : " (PID " + pid + ")"));
    }
    case host_os::lock_result::failed:
      fmt::print(stderr, "plc-host: cannot lock the state folder {} ({}: {}); going on without the lock\n", folder,
                 file_name, error);
      return;
  }
}

state_lock::~state_lock() {
  if (lock_) host_os::unlock_file(lock_);
}
