// The host's core, shared by every front end: the loaded library and its
// variable listing, start and stop, the one trace-reader thread with its
// fan-out, the force list, the log follower and the Python server.
//
// Selection and forcing. The core keeps the wanted state (selected rows, and
// the forced rows with their values) and applies it whole: suspendDebug(0),
// ResetDebugVariables, RegisterDebugVariable for every selected row (with its
// value when forced), resumeDebug. While the PLC runs, only the reader thread
// applies it, at a moment when it holds a trace buffer: the cycle makes no
// trace until FreeDebugData, so every trace is decoded with the selection it
// was made with.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fan_out.h"
#include "log_follower.h"
#include "plc_library.h"
#include "plc_trace.h"
#include "retain_watch.h"
#include "variable_table.h"

class python_engine;
class python_server;
class state_lock;

struct host_options {
  std::string library_path;         // empty: the library beside the program
  std::string plc_id;               // empty: the fixed default identity
  std::string state_dir;            // empty: the default state folder
  int rt_priority = 0;              // the cycle's real-time priority (the reader runs one below); 0: normal
  bool rt_allow_cpu_idle = false;   // a real-time cycle leaves the CPUs' idle states allowed
  std::string python_init;          // a file run into the Python namespace at start
  python_engine* python = nullptr;  // answers the PLC's Python blocks; null: no Python
  // Polled while the Python init file runs: true interrupts it, and the PLC
  // is not started.
  std::function<bool()> stop_requested;
};

using trace_queue = bounded_queue<trace_ptr>;
using log_queue = bounded_queue<log_event>;

class host_core {
 public:
  static constexpr const char* default_plc_id = "00112233445566778899aabbccddeeff";

  // Loads the library and its listing and checks the options; nothing starts.
  // Throws host_error.
  explicit host_core(host_options options);
  ~host_core();
  host_core(const host_core&) = delete;
  host_core& operator=(const host_core&) = delete;

  const host_options& options() const { return options_; }
  const plc_library& library() const { return *library_; }
  const variable_table& variables() const { return variables_; }
  // The folder holding the retain files.
  const std::string& state_dir() const { return state_dir_; }

  // What can fail on the user's input and needs no running PLC: makes the
  // state folder the working directory (the library keeps its retain files
  // there: make other paths absolute first) and runs the Python init file
  // into a Python server that waits for the PLC. A failure starts nothing,
  // so the retain files stay as they were. Harmless twice; start calls it.
  // Throws host_error.
  void prepare();
  // Prepares when not yet done, sets PLC_ID, starts the PLC, applies
  // selection and forces, starts the threads and lets the Python server
  // answer. Throws host_error; everything started is stopped again.
  void start();
  // stopPLC and the threads' end; after a prepare alone, the Python
  // server's end. Harmless when not running.
  void stop();
  bool running() const { return running_.load(); }

  // Adds rows to the trace. Throws a usage error when the selection could
  // outgrow the library's trace buffer (STRINGs count at their full size).
  void select(const std::vector<uint32_t>& rows);
  // Forces a row to a value in its memory form (parse_literal); the row is
  // traced too. Returns the force's number, for release_if. Release drops
  // one force, release_all every force.
  uint64_t force(uint32_t row, const std::string& value);
  void release(uint32_t row);
  // Releases the row only while its force is still the one numbered
  // `force_number`: a later force of the row, from any front end, stays.
  void release_if(uint32_t row, uint64_t force_number);
  void release_all();
  std::map<uint32_t, std::string> forced() const;
  // Waits until the cycle has been handed the latest selection and forces.
  // Traces made before (queued, or the one the reader held meanwhile) may
  // still arrive; the cycle's next end of cycle takes the change over, and
  // the program sees a force from the cycle after.
  bool wait_applied(std::chrono::milliseconds limit);
  // Waits until the latest trace shows the selection and forces wanted at
  // the call: made with them, by a cycle whose program ran with them too (a
  // released row holds the program's value again). False when `limit`
  // passed first or the PLC is not running. A release is answered after it,
  // as only a trace knows the program's value.
  bool wait_shown(std::chrono::milliseconds limit);

  // Every trace from now on, in order; a full queue drops (a gap in tick).
  std::shared_ptr<trace_queue> subscribe_traces(size_t capacity = 4096);
  // The latest trace, or null before the first.
  trace_ptr latest_trace() const;
  // What a front end answers a read with: the latest trace, with the value
  // of every force it does not show yet in place of the traced one (the row
  // added when the trace lacks it). So a force is answered as soon as it is
  // in the force list, and a read after that answer, on any connection,
  // shows the forced value: read-your-writes without waiting for a trace.
  // Null before the first trace.
  trace_ptr current_trace() const;
  // Traces the reader received, and those it could not decode.
  uint64_t traces_received() const { return traces_received_.load(); }
  uint64_t traces_rejected() const { return traces_rejected_.load(); }

  // Every log message from now on, after the newest ones the core keeps
  // (recent_logs) when `with_recent`; nothing is missed or repeated between.
  std::shared_ptr<log_queue> subscribe_logs(size_t capacity = 1024, bool with_recent = false);
  std::vector<log_event> recent_logs() const;
  uint64_t messages_logged() const { return messages_logged_.load(); }
  // A service's message for the user while the PLC runs, one line: on
  // standard error; while a view draws on the terminal (reports_to_log),
  // into the PLC's log at `level` (0 error to 3 debug), where the view shows
  // it, as it shows the retain watch's warnings. From any thread.
  void report(uint8_t level, const std::string& line);
  void reports_to_log(bool on) { reports_to_log_.store(on); }

  PLC_CycleStats cycle_stats() const;
  uint64_t python_answered() const;
  // The retain files through the run (retain_watch): whether saves reach the
  // disk, which file the start restored, and whether a save of the run did.
  std::string retain_status() const { return retain_.status(); }
  std::string retain_restored() const { return retain_.restored(); }
  bool retain_saved() const { return retain_.saved(); }
  // After stop: Python code outlasted the stop's bound and still runs; the
  // process must end without unloading the library (python_server::join).
  bool python_left_running() const;
  // After prepare: why the application's Python blocks are answered with an
  // error; empty when there is a Python, or no such block.
  const std::string& python_missing() const { return python_missing_; }

 private:
  // A selection handed to the cycle: its rows and generation.
  struct applied_state {
    std::vector<uint32_t> rows;
    uint64_t generation;
  };
  void read_traces(applied_state state);
  void note_shown(uint64_t generation);
  void follow_logs();
  void take_logs(log_follower& follower);
  applied_state apply_debug_state();
  void mark_changed();
  void check_fits(const std::set<uint32_t>& rows) const;
  trace_ptr make_trace(uint32_t tick, const uint8_t* buffer, uint32_t size, const std::vector<uint32_t>& rows);

  host_options options_;
  std::string state_dir_;
  std::string plc_id_;
  std::unique_ptr<state_lock> lock_;  // from the first prepare on; released after the library is unloaded
  std::unique_ptr<plc_library> library_;
  variable_table variables_;

  bool prepared_ = false;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> plc_stopped_{true};
  std::thread reader_, log_thread_;
  std::unique_ptr<log_follower> log_follower_;  // from start on; the log thread's while it runs
  retain_watch retain_;
  std::unique_ptr<python_server> python_;
  std::string python_missing_;

  // Wanted debug state and its generations: wanted, handed to the cycle
  // (applied), and shown by the latest trace.
  mutable std::mutex state_mu_;
  std::condition_variable applied_cv_, shown_cv_;
  std::set<uint32_t> selected_;
  std::map<uint32_t, std::string> forced_;
  std::map<uint32_t, uint64_t> force_numbers_;  // of the rows in forced_
  // Of the rows in forced_: the first generation whose traces show the force.
  std::map<uint32_t, uint64_t> force_shown_at_;
  uint64_t forces_made_ = 0;
  uint64_t wanted_generation_ = 0, applied_generation_ = 0, shown_generation_ = 0;
  std::atomic<bool> changed_{false};

  fan_out<trace_ptr> traces_;
  mutable std::mutex latest_mu_;
  trace_ptr latest_;
  std::atomic<uint64_t> traces_received_{0}, traces_rejected_{0};

  fan_out<log_event> logs_;
  mutable std::mutex recent_mu_;
  std::deque<log_event> recent_;
  std::atomic<uint64_t> messages_logged_{0};
  std::atomic<bool> reports_to_log_{false};
};

// "NAME=VALUE" resolved and parsed: the row and the value's memory form.
// Throws a usage error naming the bad part.
std::pair<uint32_t, std::string> parse_assignment(const variable_table& table, std::string_view assignment);
// The default state folder: plc-host in the user's state folder
// ($XDG_STATE_HOME, else ~/.local/state; Windows: %LOCALAPPDATA%).
std::string default_state_dir();
