#include "stop_signal.h"

#include <atomic>
#include <thread>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <csignal>
#endif

namespace {

std::atomic<bool> stop_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

#ifdef _WIN32

// Windows ends the process as soon as the handler of a close, logoff or
// shutdown returns, so that handler holds on while the host stops: the
// process's own end (after the retain save) ends the wait, and the bound
// stays inside the system's own grace of about 5 s.
constexpr DWORD close_grace_ms = 4000;

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: stop_flag.store(true); return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      stop_flag.store(true);
      Sleep(close_grace_ms);
      return TRUE;
    default: return FALSE;
  }
}

#else

extern "C" void on_stop_signal(int) { stop_flag.store(true); }

#endif

}  // namespace

void install_stop_signals() {
#ifdef _WIN32
  // A parent that started us in a new process group turned Ctrl-C off for
  // us; it is on again. Removing first puts ours in front of any handler
  // added since (handlers run last added first).
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(on_console_event, FALSE);
  SetConsoleCtrlHandler(on_console_event, TRUE);
#else
  std::signal(SIGINT, on_stop_signal);
  std::signal(SIGTERM, on_stop_signal);
#endif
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
