// What `plc-host run` shows while the PLC runs, and the two ways it shows it:
// a live view redrawn in place in a terminal, or plain lines when piped.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command_options.h"
#include "host_core.h"

// The commands the live view takes (run_command.cpp), as its help shows them.
constexpr const char* live_commands = "force NAME=VALUE..., release NAME... or all, watch NAME..., quit";

struct view_frame {
  trace_ptr trace;  // the latest, or null before the first
  const std::vector<watched_variable>& watched;
  const std::map<uint32_t, std::string>& forced;
  PLC_CycleStats stats;
  std::string retain;  // host_core::retain_status
  double elapsed_s;
  std::optional<double> duration_s;
};

class run_view {
 public:
  virtual ~run_view() = default;
  virtual void log(const log_event& event) = 0;
  virtual void show(const view_frame& frame) = 0;
  // The user's next command line, if one was typed.
  virtual std::optional<std::string> command() = 0;
  // The outcome of the last command, shown until the next.
  virtual void status(const std::string& text) = 0;
  // Leaves the screen ready for the summary.
  virtual void finish() = 0;
};

std::unique_ptr<run_view> make_plain_view();
// Null when standard output cannot be drawn on in place.
std::unique_ptr<run_view> make_live_view(const std::string& title);

// The value of a watched variable in a trace, as a literal; "?" when the
// trace does not hold it.
std::string watched_value(const plc_trace* trace, const watched_variable& w);
