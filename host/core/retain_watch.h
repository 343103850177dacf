// What the host knows of the retain files through a run: which file the
// start restored, and whether the saves reach the disk.
//
// The first comes through the PLC's log at start (the library's defaults
// warning, or the restored file that host_core logs from the library's
// answer), and the library logs each kind of save failure once per run; the
// saves themselves are seen in the files' modification times, as the
// library writes one of its two files at every save (about once a second
// while the PLC runs, and at the stop). So a failure stays the reason until
// a file changes again, and a folder where nothing changes for a while is
// not saving whatever the log said.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "log_follower.h"

class retain_watch {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr auto stale_after = std::chrono::seconds(5);
  static constexpr auto warning_interval = std::chrono::minutes(1);

  // `retains`: the program has retained variables; `state_dir`: where the
  // library keeps their files.
  retain_watch(bool retains, std::string state_dir) : retains_(retains), state_dir_(std::move(state_dir)) {}

  // Before the PLC starts: the files as they are count as no save of the run.
  void begin(clock::time_point now);
  // Each of the PLC's log messages.
  void note(const log_event& e);
  // About once a second: looks at the files. Returns a warning to log while
  // saves do not reach the disk: at once, then every warning_interval.
  std::optional<std::string> check(clock::time_point now);

  // "saving", "not saving: REASON", or "nothing retained".
  std::string status() const;
  // The start's line: "retain restored from FILE", "... (main file
  // invalid: REASON)", "retain: no valid file, defaults"; empty before it
  // was logged, or with nothing retained.
  std::string restored() const;
  // A save of this run reached the disk, or there is nothing to save.
  bool saved() const;

 private:
  long long newest_file_time() const;  // host_os::file_write_time; -1: no file
  bool not_saving() const;             // under mu_
  std::string reason() const;          // under mu_, while not_saving
  void look(clock::time_point now);    // under mu_

  const bool retains_;
  const std::string state_dir_;
  mutable std::mutex mu_;
  long long begun_ = -1, newest_ = -1, failed_at_ = -1;
  clock::time_point changed_{}, now_{}, warned_{};
  bool warning_due_ = true;
  std::string failure_, restored_;
};
