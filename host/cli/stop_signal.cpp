/*
 * Turns SIGINT and SIGTERM into one process-wide atomic flag that loops poll. Nothing clears the
 * flag, so a request stays in force. wait_for_stop sleeps in steps of at most 10 ms, which bounds
 * how late it notices; a limit of 25 ms sleeps about 10, 10 and 5.
 */
#include "stop_signal.h"

#include <atomic>
#include <csignal>
#include <thread>

namespace {

std::atomic<bool> stop_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void on_stop_signal(int) { stop_flag.store(true); }

}  // namespace

void install_stop_signals() {
  std::signal(SIGINT, on_stop_signal);
  std::signal(SIGTERM, on_stop_signal);
}

bool stop_requested() { return stop_flag.load(); }
void request_stop() { stop_flag.store(true); }

bool wait_for_stop(std::chrono::milliseconds limit) {
  constexpr auto step = std::chrono::milliseconds(10);
  auto end = std::chrono::steady_clock::now() + limit;
  while (!stop_flag.load()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, end - now));
  }
  return true;
}
