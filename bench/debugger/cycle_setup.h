// One PLC set up to run cycles on the calling thread (no cycle thread), in
// the modes the cycle is measured in.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "app_interface.h"
#include "manual_cycle.h"
#include "plc_clock.h"
#include "plc_debugger.h"
#include "plc_main.h"
#include "plc_platform.h"
#include "plc_sync.h"

enum class cycle_mode { tracing_off, traced_10, traced_65, all_traced, save_due, save_due_durable };

inline cycle_mode parse_mode(const std::string& name) {
  if (name == "traced_10") return cycle_mode::traced_10;
  if (name == "traced_65") return cycle_mode::traced_65;
  if (name == "all_traced") return cycle_mode::all_traced;
  if (name == "save_due") return cycle_mode::save_due;
  if (name == "save_due_durable") return cycle_mode::save_due_durable;
  return cycle_mode::tracing_off;
}

// A wall clock that advances two seconds per reading: every cycle's save is due.
inline void jumping_clock(plc_wall_time* out) {
  static int32_t seconds = 1000000000;
  out->time = seconds += 2;
  out->millitm = 0;
  out->timezone = 0;
  out->dstflag = 0;
}
// A wall clock that stands still: after the first save none is due.
inline void still_clock(plc_wall_time* out) { *out = {1000000000, 0, 0, 0}; }

// Rows the mode selects for tracing: the first 10, 65 or all of them.
inline uint32_t traced_rows(cycle_mode mode) {
  switch (mode) {
    case cycle_mode::traced_10: return 10;
    case cycle_mode::traced_65: return 65;
    case cycle_mode::all_traced: return dbgvardsc_count;
    default: return 0;
  }
}

// The PLC is run by hand (manual_cycle); run() is one timer wake-up, which
// hands a due save to the retain writer without waiting for it.
class cycle_fixture {
 public:
  explicit cycle_fixture(cycle_mode mode) : mode_(mode), dir_(unique_directory()) {
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
    static char id[] = "0123456789abcdef";
    PLC_ID = id;
    bool saves = mode == cycle_mode::save_due || mode == cycle_mode::save_due_durable;
    plc_os.wall_clock = saves ? jumping_clock : still_clock;
    if (mode == cycle_mode::save_due_durable)
      setenv("PLC_RETAIN_FSYNC", "1", 1);
    else
      unsetenv("PLC_RETAIN_FSYNC");
    plc_.emplace();
    uint32_t rows = traced_rows(mode);
    suspendDebug(rows ? 0 : 1);
    if (rows) {
      for (uint32_t row = 0; row < rows; ++row) RegisterDebugVariable(row, nullptr);
      resumeDebug();
    }
    plc_->cycle();  // applies the selection, makes the first save
    collect_trace();
  }
  ~cycle_fixture() {
    plc_.reset();
    std::filesystem::current_path(std::filesystem::temp_directory_path());
    std::filesystem::remove_all(dir_);
  }
  void run() { plc_->wake(); }
  // The host's side of a trace: take the hand-over and give the buffer back.
  void collect_trace() {
    if (traced_rows(mode_) && plc_os.sem_try_take(debug_wait_sem)) FreeDebugData();
  }

 private:
  // One folder per process: parallel runs never share retain files.
  static std::filesystem::path unique_directory() {
    return std::filesystem::temp_directory_path() / ("plc_cycle_bench_" + std::to_string(getpid()));
  }
  cycle_mode mode_;
  std::filesystem::path dir_;
  std::optional<manual_cycle> plc_;
};
